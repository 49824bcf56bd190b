// Deterministic ECDSA nonces, RFC 6979 section 3.2, for P-256 with
// HMAC-SHA-256: qlen = hlen = 256 bits, so one HMAC output is one candidate.

#include <cstring>

#include "core/ct.h"
#include "core/p256.h"
#include "core/scalar_p256.h"
#include "core/sha256.h"
#include "core/wipe.h"

namespace brm::core {
namespace {

// The DRBG state: K and V of section 3.2, plus an HMAC context keyed with
// the current K. Copying the keyed context saves rehashing the key pads for
// every HMAC_K call made under the same K.
struct Drbg {
  uint8_t k[32];
  uint8_t v[32];
  HmacSha256 keyed;

  void rekey() { keyed.init(k, sizeof k); }

  // out = HMAC_K(V || suffix) where suffix is up to three byte strings.
  void mac(uint8_t out[32], const uint8_t* a = nullptr, size_t a_len = 0, const uint8_t* b = nullptr,
           size_t b_len = 0, const uint8_t* c = nullptr, size_t c_len = 0) {
    HmacSha256 h = keyed;
    h.update(v, sizeof v);
    h.update(a, a_len);
    h.update(b, b_len);
    h.update(c, c_len);
    h.final(out);
  }
};

// All ones if 1 <= c < n.
uint64_t candidate_in_range_mask(const uint8_t c[32]) {
  U256 value = u256_from_be(c);
  const uint64_t mask = ~u256_is_zero_mask(value) & u256_lt_mask(value, kScalarN);
  secure_wipe(&value, sizeof value);
  return mask;
}

}  // namespace

void rfc6979_nonce_p256_sha256(const uint8_t d[32], const uint8_t* hash, size_t hash_len, uint8_t k_out[32]) {
  // Step a was done by the caller (hash = H(m)).
  // x = int2octets(d): d as 32 bytes, used as given.
  // h1 = bits2octets(hash): the hash as an integer reduced mod n, as 32 bytes.
  uint8_t h1[32];
  ScopedWipe wipe_h1(h1);
  U256 h1_value = scalar_reduce_be_bytes(hash, hash_len);
  u256_to_be(h1_value, h1);
  secure_wipe(&h1_value, sizeof h1_value);

  Drbg drbg;
  ScopedWipe wipe_drbg(drbg);
  static const uint8_t kZero = 0x00, kOne = 0x01;
  std::memset(drbg.v, 0x01, sizeof drbg.v);  // step b: V = 0x01 0x01 ... 0x01
  std::memset(drbg.k, 0x00, sizeof drbg.k);  // step c: K = 0x00 0x00 ... 0x00
  drbg.rekey();
  drbg.mac(drbg.k, &kZero, 1, d, 32, h1, 32);  // step d: K = HMAC_K(V || 0x00 || x || h1)
  drbg.rekey();
  drbg.mac(drbg.v);                             // step e: V = HMAC_K(V)
  drbg.mac(drbg.k, &kOne, 1, d, 32, h1, 32);   // step f: K = HMAC_K(V || 0x01 || x || h1)
  drbg.rekey();
  drbg.mac(drbg.v);                             // step g: V = HMAC_K(V)

  for (;;) {
    drbg.mac(drbg.v);  // step h.2: T = V = HMAC_K(V) (one block covers qlen)
    // Step h.3: accept T if 1 <= T < n. A rejection happens with probability
    // about 2^-32 and says nothing useful about the accepted nonce, so the
    // outcome is declassified for the loop test.
    const bool accept = ct_declassify(candidate_in_range_mask(drbg.v));
    if (accept) break;
    drbg.mac(drbg.k, &kZero, 1);  // K = HMAC_K(V || 0x00)
    drbg.rekey();
    drbg.mac(drbg.v);             // V = HMAC_K(V)
  }
  std::memcpy(k_out, drbg.v, 32);
}

}  // namespace brm::core
