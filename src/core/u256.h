#pragma once
// U256: a plain (non-modular) 256-bit unsigned integer.
//
// Representation: four 64-bit limbs, least significant first. It is the
// canonical form that crosses the boundary between big-endian byte strings and
// the Montgomery-form field and scalar types, and the form that scalar
// recoding reads bits from. A default-constructed U256 is zero.
//
// Everything here is constant time except the functions ending in _vartime.

#include <cstdint>

#include "core/ct.h"
#include "core/limb.h"

namespace brm::core {

struct U256 {
  uint64_t w[4] = {0, 0, 0, 0};
};

// Reads 32 big-endian bytes.
constexpr U256 u256_from_be(const uint8_t b[32]) {
  U256 r;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    uint64_t limb = 0;
    for (int j = 0; j < 8; ++j) limb = (limb << 8) | b[(3 - i) * 8 + j];
    r.w[i] = limb;
  }
  return r;
}

// Writes 32 big-endian bytes.
constexpr void u256_to_be(const U256& a, uint8_t out[32]) {
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[(3 - i) * 8 + j] = static_cast<uint8_t>(a.w[i] >> (56 - 8 * j));
  }
}

// r = a + b mod 2^256; returns the carry out (0 or 1).
constexpr uint64_t u256_add(U256& r, const U256& a, const U256& b) {
  Carry c = addc(0, a.w[0], b.w[0], r.w[0]);
  c = addc(c, a.w[1], b.w[1], r.w[1]);
  c = addc(c, a.w[2], b.w[2], r.w[2]);
  return addc(c, a.w[3], b.w[3], r.w[3]);
}

// r = a - b mod 2^256; returns the borrow out (0 or 1).
constexpr uint64_t u256_sub(U256& r, const U256& a, const U256& b) {
  Carry c = subb(0, a.w[0], b.w[0], r.w[0]);
  c = subb(c, a.w[1], b.w[1], r.w[1]);
  c = subb(c, a.w[2], b.w[2], r.w[2]);
  return subb(c, a.w[3], b.w[3], r.w[3]);
}

// All ones if a < b.
constexpr uint64_t u256_lt_mask(const U256& a, const U256& b) {
  U256 t;
  return ct_mask_from_bit(u256_sub(t, a, b));
}

// All ones if a == 0.
constexpr uint64_t u256_is_zero_mask(const U256& a) { return ct_mask_zero(a.w[0] | a.w[1] | a.w[2] | a.w[3]); }

// mask ? a : b
constexpr U256 u256_select(uint64_t mask, const U256& a, const U256& b) {
  U256 r;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.w[i] = ct_select_u64(mask, a.w[i], b.w[i]);
  return r;
}

// Reduces a < 2m modulo m: a - m if a >= m, else a. Every 256-bit value is
// below 2m for both P-256 moduli, so this is a full reduction for them.
constexpr U256 u256_reduce_once(const U256& a, const U256& m) {
  U256 d;
  const uint64_t borrow = u256_sub(d, a, m);
  return u256_select(ct_mask_from_bit(borrow), a, d);
}

constexpr bool u256_less_than_vartime(const U256& a, const U256& b) {
  for (int i = 3; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  }
  return false;
}

constexpr bool u256_is_zero_vartime(const U256& a) { return (a.w[0] | a.w[1] | a.w[2] | a.w[3]) == 0; }

constexpr bool u256_equal_vartime(const U256& a, const U256& b) {
  return a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2] && a.w[3] == b.w[3];
}

// Bits [pos, pos + count) of a, count <= 63; bits at 256 and above read as 0.
// pos is public (a loop position), so the limb index it selects leaks nothing.
constexpr uint64_t u256_bits(const U256& a, int pos, int count) {
  const int limb = pos >> 6;
  const int shift = pos & 63;
  uint64_t v = 0;
  if (limb < 4) v = a.w[limb] >> shift;
  if (shift != 0 && shift + count > 64 && limb + 1 < 4) v |= a.w[limb + 1] << (64 - shift);
  return v & ((uint64_t{1} << count) - 1);
}


}  // namespace brm::core
