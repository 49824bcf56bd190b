// libFuzzer target for the reader of passphrase-encrypted private keys
// (core/pkcs8_crypt.h): pkcs8_decrypt on every input, with the passphrase
// the seeds were encrypted with ("fuzz", see fuzz/encrypted_seeds.py).
//
// Iteration cap: PBKDF2 with the counts real keys carry (2,048 to 600,000)
// would spend the run in the key derivation.  The harness finds the count
// where the reader takes it, by a walk laxer than the reader's (any length
// form, any tags), so every input the reader would derive a key for is
// found; it skips those whose count lies between kCap and the reader's own
// limit.  Counts over the limit run: the reader refuses them before deriving.
//
// What every run checks (a failed check traps; AddressSanitizer reports any
// access outside the input, which libFuzzer hands over in a buffer of exactly
// its size, and outside the output buffer, sized as the header asks):
//   kOk              a size inside the output, the plaintext one DER SEQUENCE
//                    exactly, everything after it zero; encrypting it again
//                    (one iteration) and decrypting gives the same bytes
//   kWrongPassphrase the output all zero
//   kMalformed,      the output not written; an unsupported algorithm's OID
//   kUnsupported     inside the input, the reason set exactly when unsupported
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/der.h"
#include "core/pkcs8_crypt.h"

namespace {

using brm::core::DerSpan;
using brm::core::DerStatus;
using brm::core::DerTlv;
using brm::core::Pkcs8Status;
using brm::core::Pkcs8Unsupported;

constexpr uint64_t kCap = 16;
constexpr uint8_t kPassphrase[] = {'f', 'u', 'z', 'z'};
constexpr uint8_t kCanary = 0xA5;

[[noreturn]] void fail() { __builtin_trap(); }
void check(bool ok) {
  if (!ok) fail();
}

// The contents of the child at `index` of the element `outer` (its first
// child is index 0), or false when there is none.
bool child(DerSpan outer, int index, DerSpan* out) {
  size_t pos = 0;
  for (int i = 0;; ++i) {
    DerTlv t;
    if (brm::core::der_read_tlv(outer, pos, &t) != DerStatus::kOk) return false;
    if (i == index) {
      *out = t.value(outer);
      return true;
    }
    if (t.next.overflow || t.next.value >= outer.size) return false;
    pos = static_cast<size_t>(t.next.value);
  }
}

// The iteration count at EncryptedPrivateKeyInfo / algorithm / parameters /
// key derivation / parameters / second element, saturated; 0 where the walk
// finds no such element or a negative one.
uint64_t iteration_count(DerSpan der) {
  DerSpan s = der;
  for (const int index : {0, 0, 1, 0, 1, 1}) {
    if (!child(s, index, &s)) return 0;
  }
  if (s.size > 0 && (s.data[0] & 0x80)) return 0;  // negative: refused before any derivation
  uint64_t n = 0;
  for (size_t i = 0; i < s.size; ++i) n = n >> 56 ? UINT64_MAX : (n << 8) | s.data[i];
  return n;
}

bool inside(DerSpan part, const uint8_t* data, size_t size) {
  return part.data >= data && part.size <= size && part.data - data <= static_cast<ptrdiff_t>(size - part.size);
}

// One DER SEQUENCE exactly, its length in at most four octets.
bool one_sequence(const uint8_t* p, size_t n) {
  if (n < 2 || p[0] != 0x30) return false;
  if (p[1] < 0x80) return p[1] + 2u == n;
  const size_t count = p[1] & 0x7F;
  if (count < 1 || count > 4 || n < 2 + count) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < count; ++i) v = (v << 8) | p[2 + i];
  const uint64_t shortest = count == 1 ? 0x80 : uint64_t{1} << (8 * (count - 1));
  return v >= shortest && v + 2 + count == n;
}

void check_round_trip(const uint8_t* plain, size_t size) {
  static constexpr uint8_t kSalt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static constexpr uint8_t kIv[16] = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<uint8_t> again(brm::core::pkcs8_encrypted_size(size, 1));
  check(brm::core::pkcs8_encrypt(plain, size, kPassphrase, sizeof kPassphrase, 1, kSalt, kIv, again.data()));
  std::vector<uint8_t> back(again.size());
  const auto r = brm::core::pkcs8_decrypt(again.data(), again.size(), kPassphrase, sizeof kPassphrase, back.data());
  check(r.status == Pkcs8Status::kOk && r.size == size && std::memcmp(back.data(), plain, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint64_t iterations = iteration_count(DerSpan{data, size});
  if (iterations > kCap && iterations <= brm::core::kPkcs8MaxIterations) return 0;
  std::vector<uint8_t> out(size + 1, kCanary);  // room for size bytes, and one that must stay
  const auto r = brm::core::pkcs8_decrypt(data, size, kPassphrase, sizeof kPassphrase, out.data());
  check(out[size] == kCanary);
  check((r.status == Pkcs8Status::kUnsupported) == (r.unsupported != Pkcs8Unsupported::kNone));
  switch (r.status) {
    case Pkcs8Status::kOk:
      check(r.size > 0 && r.size < size && one_sequence(out.data(), r.size));
      for (size_t i = r.size; i < size; ++i) check(out[i] == 0);
      check_round_trip(out.data(), r.size);
      break;
    case Pkcs8Status::kWrongPassphrase:
      for (size_t i = 0; i < size; ++i) check(out[i] == 0);
      break;
    case Pkcs8Status::kUnsupported:
      check(r.oid.size == 0 || inside(r.oid, data, size));
      [[fallthrough]];
    case Pkcs8Status::kMalformed:
      for (size_t i = 0; i < size; ++i) check(out[i] == kCanary);
      check(r.size == 0);
      break;
  }
  return 0;
}
