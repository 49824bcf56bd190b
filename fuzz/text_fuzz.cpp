// libFuzzer target for the key codec's text helpers (modules/codec_util.h):
// constant-time Base64 in both alphabets and the PEM block search.
//
//  - decoding: a text is accepted exactly when a plain reference says it is
//    canonical, and then gives the reference's bytes; accepted texts encode
//    back to themselves once their unused low bits are cleared;
//  - encoding: every input encodes like the reference and decodes back;
//  - PEM: the linear search finds the same block as a quadratic search that
//    tries every start position in order (the leftmost-match rule of a lazy
//    regular expression), for the public label and for the two private ones.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "modules/codec_util.h"

namespace {

using brm::mod::B64Alphabet;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

int ref_value(uint8_t c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Plain decoder of canonical text; false when not canonical.
bool ref_decode(std::string_view text, bool url, std::vector<uint8_t>& out) {
  size_t letters = text.size();
  if (!url) {
    if (text.size() % 4 != 0) return false;
    for (int k = 0; k < 2 && letters > 0 && text[letters - 1] == '='; ++k) --letters;
  }
  if (letters % 4 == 1) return false;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < letters; ++i) {
    const int v = ref_value(static_cast<uint8_t>(text[i]), url);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return true;
}

void check_decode(std::string_view text, B64Alphabet alphabet) {
  const bool url = alphabet == B64Alphabet::kUrl;
  std::vector<uint8_t> expected;
  const bool canonical = ref_decode(text, url, expected);
  std::vector<uint8_t> out(text.size() * 3 / 4 + 1);
  size_t len = 0;
  const bool ok = brm::mod::b64_decode_canonical_ct(text.data(), text.size(), alphabet, out.data(), &len);
  check(ok == canonical);
  if (!ok) return;
  check(len == expected.size() && std::equal(expected.begin(), expected.end(), out.begin()));
  // Re-encoding gives the text back, up to the unused low bits of its last letter.
  std::string again(brm::mod::b64_encoded_size(len, !url), '?');
  brm::mod::b64_encode_ct(out.data(), len, alphabet, !url, again.data());
  check(again.size() == text.size());
  std::vector<uint8_t> twice;
  check(ref_decode(again, url, twice) && twice == expected);
}

void check_encode(const uint8_t* data, size_t size) {
  for (const B64Alphabet alphabet : {B64Alphabet::kStandard, B64Alphabet::kUrl}) {
    const bool url = alphabet == B64Alphabet::kUrl;
    std::string text(brm::mod::b64_encoded_size(size, !url), '?');
    brm::mod::b64_encode_ct(data, size, alphabet, !url, text.data());
    std::vector<uint8_t> back;
    check(ref_decode(text, url, back));
    check(back.size() == size && std::equal(back.begin(), back.end(), data));
  }
}

// The leftmost start p with `begin` at p and `end` at some q >= p + |begin|.
brm::mod::PemBody slow_find(std::string_view text, std::string_view begin, std::string_view end) {
  brm::mod::PemBody out;
  for (size_t p = 0; p + begin.size() <= text.size(); ++p) {
    if (text.substr(p, begin.size()) != begin) continue;
    for (size_t q = p + begin.size(); q + end.size() <= text.size(); ++q) {
      if (text.substr(q, end.size()) == end) {
        out.found = true;
        out.start = p;
        out.begin = p + begin.size();
        out.end = q;
        return out;
      }
    }
  }
  return out;
}

bool same(const brm::mod::PemBody& a, const brm::mod::PemBody& b) {
  return a.found == b.found && (!a.found || (a.start == b.start && a.begin == b.begin && a.end == b.end));
}

// Short markers over a small alphabet make matches likely; the real markers
// are checked the same way on the raw input.
void check_pem(std::string_view text) {
  check(same(brm::mod::pem_find_block(text, "ab", "ba"), slow_find(text, "ab", "ba")));
  check(same(brm::mod::pem_find_block(text, "-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----"),
             slow_find(text, "-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----")));
  const auto pkcs8 = slow_find(text, "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----");
  const auto sec1 = slow_find(text, "-----BEGIN EC PRIVATE KEY-----", "-----END EC PRIVATE KEY-----");
  brm::mod::PemBody leftmost = pkcs8;
  if (!pkcs8.found || (sec1.found && sec1.start < pkcs8.start)) leftmost = sec1;
  check(same(brm::mod::pem_find_private_block(text), leftmost));
}

// Expands each input octet to a marker fragment so that PEM-like texts come
// up often.
std::string pem_like(const uint8_t* data, size_t size) {
  static const char* const kPieces[] = {"-----BEGIN ", "-----END ", "PRIVATE KEY", "EC PRIVATE KEY",
                                        "PUBLIC KEY", "-----", "\n", "QUJD", "ab", "ba", "a", "b"};
  std::string out;
  for (size_t i = 0; i < size && out.size() < 4096; ++i) out += kPieces[data[i] % 12];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  check_decode(raw, B64Alphabet::kUrl);
  check_decode(raw, B64Alphabet::kStandard);
  check_encode(data, size);
  if (size <= 512) check_pem(raw);
  const std::string text = pem_like(data, size);
  if (text.size() <= 2048) check_pem(text);
  std::string stripped(raw.size(), '\0');
  const size_t n = brm::mod::strip_ascii_space(raw.data(), raw.size(), stripped.data());
  size_t expected = 0;
  for (char c : raw) expected += brm::mod::is_ascii_space(static_cast<uint8_t>(c)) ? 0 : 1;
  check(n == expected);
  return 0;
}
