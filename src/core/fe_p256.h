#pragma once
// FeP256: an element of the P-256 base field GF(p),
//   p = 2^256 - 2^224 + 2^192 + 2^96 - 1.
//
// Representation: four 64-bit limbs, least significant first, holding a*R mod p
// with R = 2^256 (Montgomery form). Values are always fully reduced into
// [0, p), so equal elements have equal limbs. Every operation takes and
// returns reduced values (debug builds check this on conversion).
//
// A default-constructed FeP256 is zero, a valid element.
//
// Everything here runs in constant time: no branch and no memory index
// depends on a limb value. Functions ending in _vartime are the exception.
//
// Montgomery multiplication uses the shape of p: p = -1 (mod 2^64), so the
// per-limb Montgomery factor -p^-1 mod 2^64 is 1 and the quotient digit is
// simply the current low limb; the limb products with p are m*(2^64 - 1),
// m*(2^32 - 1), nothing for the zero limb, and m*p[3].

#include <cstdint>

#include "core/ct.h"
#include "core/u256.h"

namespace brm::core {

struct FeP256 {
  uint64_t v[4] = {0, 0, 0, 0};
};

namespace fe_detail {

inline constexpr U256 kP = {{0xFFFFFFFFFFFFFFFFu, 0x00000000FFFFFFFFu, 0x0000000000000000u, 0xFFFFFFFF00000001u}};

// t*R^-1 mod p for t < p*R, with t given as eight limbs (t is clobbered).
constexpr FeP256 mont_reduce(uint64_t t[8]) {
  uint64_t top = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = t[i];
    // t[i] + m*p[0] = t[i] + m*2^64 - m = m*2^64: limb i becomes zero and
    // carries exactly m into limb i + 1.
    u128 x = u128{m} * kP.w[1] + t[i + 1] + m;
    t[i + 1] = static_cast<uint64_t>(x);
    x = u128{t[i + 2]} + static_cast<uint64_t>(x >> 64);  // p[2] = 0
    t[i + 2] = static_cast<uint64_t>(x);
    x = u128{m} * kP.w[3] + t[i + 3] + static_cast<uint64_t>(x >> 64);
    t[i + 3] = static_cast<uint64_t>(x);
    x = u128{t[i + 4]} + static_cast<uint64_t>(x >> 64) + top;
    t[i + 4] = static_cast<uint64_t>(x);
    top = static_cast<uint64_t>(x >> 64);
  }
  // The result t[4..7] + top*2^256 is below 2p: subtract p once if needed.
  FeP256 r;
  uint64_t d[4];
  uint64_t borrow = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u128 x = u128{t[i + 4]} - kP.w[i] - borrow;
    d[i] = static_cast<uint64_t>(x);
    borrow = static_cast<uint64_t>(x >> 64) & 1;
  }
  // Keep the unreduced value only when it is below p: no carry out and a borrow.
  const uint64_t keep = ct_mask_from_bit(borrow & (top ^ 1));
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.v[i] = ct_select_u64(keep, t[i + 4], d[i]);
  return r;
}

constexpr FeP256 mul(const FeP256& a, const FeP256& b) {
  uint64_t t[8];
  mul_256x256(t, a.v, b.v);
  return mont_reduce(t);
}

// 2^512 mod p, the factor that moves a plain value into Montgomery form.
constexpr U256 compute_r2() {
  U256 x;
  x.w[0] = 1;
  for (int i = 0; i < 512; ++i) {
    U256 d;
    const uint64_t carry = u256_add(x, x, x);
    const uint64_t borrow = u256_sub(d, x, kP);
    if (carry || !borrow) x = d;
  }
  return x;
}

inline constexpr U256 kR2 = compute_r2();

constexpr FeP256 from_u256(const U256& a) {
  const U256 reduced = u256_reduce_once(a, kP);
  FeP256 plain;
  FeP256 r2;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    plain.v[i] = reduced.w[i];
    r2.v[i] = kR2.w[i];
  }
  return mul(plain, r2);
}

}  // namespace fe_detail

// Plain integer -> field element. Any 256-bit value is accepted and reduced
// mod p (2^256 < 2p, so one conditional subtraction suffices).
constexpr FeP256 fe_from_u256(const U256& a) { return fe_detail::from_u256(a); }

// Field element -> plain integer in [0, p).
constexpr U256 fe_to_u256(const FeP256& a) {
  uint64_t t[8] = {a.v[0], a.v[1], a.v[2], a.v[3], 0, 0, 0, 0};
  const FeP256 r = fe_detail::mont_reduce(t);
  U256 out;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) out.w[i] = r.v[i];
  return out;
}

inline constexpr FeP256 kFeZero = {};
inline constexpr FeP256 kFeOne = fe_from_u256(U256{{1, 0, 0, 0}});
// Curve coefficient b, in Montgomery form.
inline constexpr FeP256 kFeB =
    fe_from_u256(U256{{0x3BCE3C3E27D2604Bu, 0x651D06B0CC53B0F6u, 0xB3EBBD55769886BCu, 0x5AC635D8AA3A93E7u}});

constexpr FeP256 operator*(const FeP256& a, const FeP256& b) { return fe_detail::mul(a, b); }

constexpr FeP256 fe_sqr(const FeP256& a) {
  uint64_t t[8];
  sqr_256(t, a.v);
  return fe_detail::mont_reduce(t);
}

// a^(2^n): n successive squarings.
constexpr FeP256 fe_sqr_n(FeP256 a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sqr(a);
  return a;
}

constexpr FeP256 operator+(const FeP256& a, const FeP256& b) {
  uint64_t s[4];
  uint64_t carry = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u128 x = u128{a.v[i]} + b.v[i] + carry;
    s[i] = static_cast<uint64_t>(x);
    carry = static_cast<uint64_t>(x >> 64);
  }
  uint64_t d[4];
  uint64_t borrow = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u128 x = u128{s[i]} - fe_detail::kP.w[i] - borrow;
    d[i] = static_cast<uint64_t>(x);
    borrow = static_cast<uint64_t>(x >> 64) & 1;
  }
  // a + b < 2p: keep the sum only when it is below p (no carry, and a borrow).
  const uint64_t keep = ct_mask_from_bit(borrow & (carry ^ 1));
  FeP256 r;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.v[i] = ct_select_u64(keep, s[i], d[i]);
  return r;
}

constexpr FeP256 operator-(const FeP256& a, const FeP256& b) {
  uint64_t d[4];
  uint64_t borrow = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u128 x = u128{a.v[i]} - b.v[i] - borrow;
    d[i] = static_cast<uint64_t>(x);
    borrow = static_cast<uint64_t>(x >> 64) & 1;
  }
  // On a borrow the difference wrapped around 2^256: add p back.
  const uint64_t mask = ct_barrier(ct_mask_from_bit(borrow));
  FeP256 r;
  uint64_t carry = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u128 x = u128{d[i]} + (fe_detail::kP.w[i] & mask) + carry;
    r.v[i] = static_cast<uint64_t>(x);
    carry = static_cast<uint64_t>(x >> 64);
  }
  return r;
}

constexpr FeP256 operator-(const FeP256& a) { return kFeZero - a; }

// mask ? a : b
constexpr FeP256 fe_select(uint64_t mask, const FeP256& a, const FeP256& b) {
  FeP256 r;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.v[i] = ct_select_u64(mask, a.v[i], b.v[i]);
  return r;
}

// All ones if a == 0.
constexpr uint64_t fe_is_zero_mask(const FeP256& a) { return ct_mask_zero(a.v[0] | a.v[1] | a.v[2] | a.v[3]); }

// All ones if a == b (the representation is unique).
constexpr uint64_t fe_eq_mask(const FeP256& a, const FeP256& b) {
  return ct_mask_zero((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3]));
}

constexpr bool fe_equal_vartime(const FeP256& a, const FeP256& b) {
  return a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.v[2] == b.v[2] && a.v[3] == b.v[3];
}

constexpr bool fe_is_zero_vartime(const FeP256& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }

// a^-1 = a^(p-2) (Fermat), by a fixed addition chain: constant time. 0 maps to 0.
FeP256 fe_inv(const FeP256& a);

// Big-endian bytes <-> field element. from_bytes reduces mod p.
FeP256 fe_from_bytes(const uint8_t in[32]);
void fe_to_bytes(const FeP256& a, uint8_t out[32]);

}  // namespace brm::core
