#pragma once
// Text helpers of the key codec's native paths, in plain C++ (no interpreter
// headers, so the fuzz targets and the core tests can use them too):
//
//  - Base64 in both alphabets, encoded and decoded in constant time: the
//    codec pushes private scalars and whole private keys through it, so no
//    branch and no table index depends on the data.  Only the final verdict
//    "canonical or not" of a decode is branched on.
//  - The PEM block search the key readers need, in linear time.
//  - Removal of ASCII whitespace the way the interpreter's `\s` sees it.
//
// The decoders accept only canonical text, on which the interpreter's own
// lenient decoders give exactly the same bytes; the codec hands every other
// text to the interpreter, so the two never disagree.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/ct.h"

namespace brm::mod {

enum class B64Alphabet : uint8_t {
  kStandard,  // "+" and "/" (RFC 4648 section 4)
  kUrl,       // "-" and "_" (RFC 4648 section 5)
};

// All-ones when a > b, else 0; a and b in [0, 2^15).
constexpr uint32_t ct_gt_mask(uint32_t a, uint32_t b) { return static_cast<uint32_t>(0) - ((b - a) >> 31); }
// All-ones when lo <= c <= hi, else 0.
constexpr uint32_t ct_range_mask(uint32_t c, uint32_t lo, uint32_t hi) {
  return ~ct_gt_mask(lo, c) & ~ct_gt_mask(c, hi);
}
constexpr uint32_t ct_eq_mask(uint32_t a, uint32_t b) { return ct_range_mask(a, b, b); }

// A mask computed from secret text whose outcome is part of the text's
// public layout (where the padding and the line breaks are), released for
// branching and indexing.  None of these outcomes tells anything about the
// value of an alphabet letter: no letter is "=", whitespace or non-ASCII.
inline uint32_t layout_mask(uint32_t mask) {
  core::ct_public(&mask, sizeof mask);
  return mask;
}

// The letter of a 6-bit value, computed without a table.
constexpr char b64_letter_ct(uint32_t v, B64Alphabet alphabet) {
  const bool url = alphabet == B64Alphabet::kUrl;  // public
  uint32_t c = v + 'A';
  c += ct_gt_mask(v, 25) & ('a' - 'A' - 26);                       // 26..51 -> 'a'..'z'
  c -= ct_gt_mask(v, 51) & ('a' + 26 - '0');                       // 52..61 -> '0'..'9'
  c -= ct_gt_mask(v, 61) & static_cast<uint32_t>('0' + 10 - (url ? '-' : '+'));  // 62
  c += ct_gt_mask(v, 62) & static_cast<uint32_t>((url ? '_' : '/') - (url ? '-' : '+') - 1);  // 63
  return static_cast<char>(c);
}

// The 6-bit value of a letter plus one, or 0 for anything outside the
// alphabet ("=" included), computed without a table.
constexpr uint32_t b64_value_plus_one_ct(uint8_t ch, B64Alphabet alphabet) {
  const uint32_t c = ch;
  const bool url = alphabet == B64Alphabet::kUrl;  // public
  uint32_t v = 0;
  v |= ct_range_mask(c, 'A', 'Z') & (c - 'A' + 1);
  v |= ct_range_mask(c, 'a', 'z') & (c - 'a' + 27);
  v |= ct_range_mask(c, '0', '9') & (c - '0' + 53);
  v |= ct_eq_mask(c, url ? '-' : '+') & 63;
  v |= ct_eq_mask(c, url ? '_' : '/') & 64;
  return v;
}

// Length of the encoding of `len` octets, with or without "=" padding.
constexpr size_t b64_encoded_size(size_t len, bool pad) {
  return pad ? (len + 2) / 3 * 4 : (len / 3) * 4 + (len % 3 == 0 ? 0 : len % 3 + 1);
}

// Encodes `len` octets into `out` (b64_encoded_size octets of room).
constexpr void b64_encode_ct(const uint8_t* data, size_t len, B64Alphabet alphabet, bool pad, char* out) {
  size_t o = 0, i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out[o++] = b64_letter_ct(v >> 18, alphabet);
    out[o++] = b64_letter_ct((v >> 12) & 63, alphabet);
    out[o++] = b64_letter_ct((v >> 6) & 63, alphabet);
    out[o++] = b64_letter_ct(v & 63, alphabet);
  }
  const size_t rest = len - i;  // public
  if (rest == 0) return;
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out[o++] = b64_letter_ct(v >> 18, alphabet);
  out[o++] = b64_letter_ct((v >> 12) & 63, alphabet);
  if (rest == 2) out[o++] = b64_letter_ct((v >> 6) & 63, alphabet);
  if (pad) {
    out[o++] = '=';
    if (rest == 1) out[o++] = '=';
  }
}

// Octets that a canonical text of `len` letters (padding excluded) decodes to.
constexpr size_t b64_decoded_size(size_t letters) { return letters / 4 * 3 + (letters % 4 == 0 ? 0 : letters % 4 - 1); }

// Decodes canonical Base64 text into `out` (room for b64_decoded_size of the
// letters, at most len * 3 / 4 octets) and sets `*out_len`.  Canonical means:
//  - kUrl: only alphabet letters, no "=", a length that does not leave
//    remainder 1 modulo 4 (the unpadded form);
//  - kStandard: a length that is a multiple of 4, at most two "=" and only at
//    the end, alphabet letters everywhere else, not one letter before the "=".
// Unused low bits of the last letter are ignored, as the interpreter's
// decoder does.  Returns false for any other text; `out` then holds garbage
// the caller must wipe if it matters.
inline bool b64_decode_canonical_ct(const char* text, size_t len, B64Alphabet alphabet, uint8_t* out,
                                    size_t* out_len) {
  size_t letters = len;
  if (alphabet == B64Alphabet::kStandard) {
    if (len % 4 != 0) return false;
    // The padding is part of the text's public layout.
    if (letters > 0 && layout_mask(ct_eq_mask(static_cast<uint8_t>(text[letters - 1]), '='))) --letters;
    if (letters > 0 && layout_mask(ct_eq_mask(static_cast<uint8_t>(text[letters - 1]), '='))) --letters;
  }
  if (letters % 4 == 1) return false;
  uint32_t bad = 0;
  uint32_t acc = 0;
  size_t o = 0;
  for (size_t i = 0; i < letters; ++i) {
    const uint32_t v1 = b64_value_plus_one_ct(static_cast<uint8_t>(text[i]), alphabet);
    bad |= ct_eq_mask(v1, 0);
    acc = (acc << 6) | ((v1 - 1) & 63);
    if (i % 4 == 3) {
      out[o++] = static_cast<uint8_t>(acc >> 16);
      out[o++] = static_cast<uint8_t>(acc >> 8);
      out[o++] = static_cast<uint8_t>(acc);
      acc = 0;
    }
  }
  const size_t rest = letters % 4;
  if (rest == 2) {
    out[o++] = static_cast<uint8_t>(acc >> 4);
  } else if (rest == 3) {
    out[o++] = static_cast<uint8_t>(acc >> 10);
    out[o++] = static_cast<uint8_t>(acc >> 2);
  }
  *out_len = o;
  core::ct_public(&bad, sizeof bad);
  return bad == 0;  // the one declassified verdict
}

// ---------------------------------------------------------------- PEM

// Where a PEM block's body lies in the text, in octets of its UTF-8 form.
struct PemBody {
  bool found = false;
  size_t start = 0;  // the BEGIN marker's first octet
  size_t begin = 0;  // first octet after the BEGIN marker
  size_t end = 0;    // the END marker's first octet
};

// The leftmost BEGIN marker that has a matching END marker somewhere after it,
// and the nearest such END marker: the match of
//   BEGIN (.*?) END
// with "." matching line breaks, for literal markers.
//
// Why the first occurrence of BEGIN is the only candidate: a later BEGIN at
// p' > p with an END at q >= p' + |BEGIN| also has that END after p + |BEGIN|,
// so p matches too and is further left.  The lazy body then stops at the
// first END at or after p + |BEGIN|.  Two searches, linear time.
inline PemBody pem_find_block(std::string_view text, std::string_view begin_marker, std::string_view end_marker) {
  PemBody out;
  const size_t p = text.find(begin_marker);
  if (p == std::string_view::npos) return out;
  const size_t body = p + begin_marker.size();
  const size_t q = text.find(end_marker, body);
  if (q == std::string_view::npos) return out;
  out.found = true;
  out.start = p;
  out.begin = body;
  out.end = q;
  return out;
}

// The private key readers accept two labels, each with its own END marker:
//   BEGIN (PRIVATE KEY|EC PRIVATE KEY) (.*?) END \1
// At any one position at most one of the two BEGIN markers can start (they
// differ at their 12th character), so the leftmost match is the leftmost of
// the two single-label matches.
inline PemBody pem_find_private_block(std::string_view text) {
  const PemBody pkcs8 = pem_find_block(text, "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----");
  const PemBody sec1 = pem_find_block(text, "-----BEGIN EC PRIVATE KEY-----", "-----END EC PRIVATE KEY-----");
  if (!pkcs8.found) return sec1;
  if (!sec1.found) return pkcs8;
  return pkcs8.start < sec1.start ? pkcs8 : sec1;
}

// ASCII characters the interpreter's `\s` matches in text patterns (those for
// which str.isspace() holds): \t \n \v \f \r, the four separators 0x1C-0x1F,
// and the space.
constexpr bool is_ascii_space(uint8_t c) { return (ct_range_mask(c, 0x09, 0x0D) | ct_range_mask(c, 0x1C, 0x20)) != 0; }

// Copies `text` without its ASCII whitespace into `out` (room for len
// octets) and returns the new length.  The caller handles non-ASCII text
// itself.
inline size_t strip_ascii_space(const char* text, size_t len, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    // Branch-free on the character: this is the body of a private key.  Only
    // whether it is whitespace, i.e. the layout, decides where the next goes.
    out[o] = static_cast<char>(c);
    o += 1 & ~layout_mask(ct_range_mask(c, 0x09, 0x0D) | ct_range_mask(c, 0x1C, 0x20));
  }
  return o;
}

inline bool is_ascii(const char* text, size_t len) {
  uint32_t any = 0;
  for (size_t i = 0; i < len; ++i) any |= static_cast<uint8_t>(text[i]);
  return layout_mask(any) < 0x80;
}

}  // namespace brm::mod
