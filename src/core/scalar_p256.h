#pragma once
// ScalarP256: an integer modulo the P-256 group order
//   n = FFFFFFFF 00000000 FFFFFFFF FFFFFFFF BCE6FAAD A7179E84 F3B9CAC2 FC632551.
//
// Representation: four 64-bit limbs, least significant first, holding a*R mod n
// with R = 2^256 (Montgomery form), fully reduced into [0, n).
//
// A default-constructed ScalarP256 is zero, a valid value. Scalars are often
// secret (private keys, nonces and the values derived from them), so the
// destructor wipes the limbs.
//
// Everything here runs in constant time except functions ending in _vartime.

#include <cstddef>
#include <cstdint>

#include "core/ct.h"
#include "core/u256.h"

namespace brm::core {

inline constexpr U256 kScalarN = {{0xF3B9CAC2FC632551u, 0xBCE6FAADA7179E84u, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFF00000000u}};

struct ScalarP256 {
  uint64_t v[4] = {0, 0, 0, 0};

  ScalarP256() = default;
  ScalarP256(const ScalarP256&) = default;
  ScalarP256& operator=(const ScalarP256&) = default;
  ~ScalarP256();
};

// Plain integer -> scalar. Any 256-bit value is accepted and reduced mod n
// (2^256 < 2n, so one conditional subtraction suffices).
ScalarP256 scalar_from_u256(const U256& a);
ScalarP256 scalar_from_bytes(const uint8_t in[32]);

// Scalar -> plain integer in [0, n).
U256 scalar_to_u256(const ScalarP256& a);
void scalar_to_bytes(const ScalarP256& a, uint8_t out[32]);

// (big-endian integer of len bytes) mod n, any length (len may be 0).
U256 scalar_reduce_be_bytes(const uint8_t* in, size_t len);

ScalarP256 operator*(const ScalarP256& a, const ScalarP256& b);
ScalarP256 operator+(const ScalarP256& a, const ScalarP256& b);
ScalarP256 operator-(const ScalarP256& a, const ScalarP256& b);
ScalarP256 scalar_sqr(const ScalarP256& a);

// a^-1, constant time (modinv.h). 0 maps to 0.
ScalarP256 scalar_inv(const ScalarP256& a);

// a^-1 mod n for a public a in [1, n - 1], by variable-time divsteps
// (modinv.h): faster than scalar_inv, but its running time depends on a.
// For signature verification only. Zero (and n) map to zero.
U256 scalar_inv_vartime(const U256& a);

// mask ? a : b
ScalarP256 scalar_select(uint64_t mask, const ScalarP256& a, const ScalarP256& b);

// All ones if a == 0.
uint64_t scalar_is_zero_mask(const ScalarP256& a);

}  // namespace brm::core
