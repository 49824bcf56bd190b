// Deterministic ECDSA nonces, RFC 6979 section 3.2, for P-256 with
// HMAC-SHA-256. The generator itself (steps b to h) is Rfc6979Drbg; this file
// prepares its inputs (step a and the conversions) and runs the candidate
// test of step h.3.

#include <cstring>

#include "core/ct.h"
#include "core/p256.h"
#include "core/rfc6979_drbg.h"
#include "core/scalar_p256.h"
#include "core/sha256.h"
#include "core/wipe.h"

namespace brm::core {
namespace {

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

  Rfc6979Drbg drbg;
  drbg.init(d, h1);  // steps b to g
  uint8_t t[32];
  ScopedWipe wipe_t(t);
  for (;;) {
    drbg.next(t);  // step h.2
    // Step h.3: accept T if 1 <= T < n. A rejection happens with probability
    // about 2^-32 and says nothing useful about the accepted nonce, so the
    // outcome is declassified for the loop test.
    const bool accept = ct_declassify(candidate_in_range_mask(t));
    if (accept) break;
    drbg.reject();
  }
  std::memcpy(k_out, t, 32);
}

}  // namespace brm::core
