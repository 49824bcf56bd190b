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
// per-limb Montgomery factor -p^-1 mod 2^64 is 1, the quotient digit is
// simply the current low limb, and each reduction round costs one 64x64
// product (see mont_reduce).

#include <cstdint>

#include "core/cpu_features.h"
#include "core/ct.h"
#include "core/fe_p256_addsub_x86.h"
#include "core/limb.h"
#include "core/mont_mulx.h"
#include "core/u256.h"

namespace brm::core {

struct FeP256 {
  uint64_t v[4] = {0, 0, 0, 0};
};

namespace fe_detail {

inline constexpr U256 kP = {{0xFFFFFFFFFFFFFFFFu, 0x00000000FFFFFFFFu, 0x0000000000000000u, 0xFFFFFFFF00000001u}};

// Returns a - p if a + top*2^256 >= p, else a, for a value below 2p.
CORE_INLINE constexpr FeP256 reduce_once(const uint64_t a[4], uint64_t top) {
  uint64_t d[4] = {0, 0, 0, 0};
  Carry b = subb(0, a[0], kP.w[0], d[0]);
  b = subb(b, a[1], kP.w[1], d[1]);
  b = subb(b, a[2], kP.w[2], d[2]);
  b = subb(b, a[3], kP.w[3], d[3]);
  // Keep a only when it is below p: no carry beyond 2^256, and a borrow.
  const uint64_t keep = ct_mask_from_bit(b & (top ^ 1));
  FeP256 r;
  r.v[0] = ct_select_u64(keep, a[0], d[0]);
  r.v[1] = ct_select_u64(keep, a[1], d[1]);
  r.v[2] = ct_select_u64(keep, a[2], d[2]);
  r.v[3] = ct_select_u64(keep, a[3], d[3]);
  return r;
}

// t*R^-1 mod p for t < p*R, with t given as eight limbs (t is clobbered).
//
// Round i adds m*p*2^(64i) with m = t[i], which clears limb i. Because
// p = -1 (mod 2^64), t[i] + m*p[0] = m*2^64 exactly, so what remains to add
// above limb i is m*(p + 1)/2^64 = m*2^32 + m*p[3]*2^128: a shifted copy of
// m and one 64x64 product, with no multiplication by the other limbs of p.
CORE_INLINE constexpr FeP256 mont_reduce(uint64_t t[8]) {
  // pending: the carry out of limb i + 3 left by round i - 1, owed to limb i + 4.
  Carry pending = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = t[i];
    uint64_t mp_hi = 0;
    const uint64_t mp_lo = mulw(m, kP.w[3], mp_hi);
    Carry c = addc(0, t[i + 1], m << 32, t[i + 1]);
    c = addc(c, t[i + 2], m >> 32, t[i + 2]);
    c = addc(c, t[i + 3], mp_lo, t[i + 3]);
    c = addc(c, t[i + 4], mp_hi, t[i + 4]);
    // t[i + 4] + mp_hi + c + pending < 2^65, so at most one carry comes out.
    const Carry c2 = addc(0, t[i + 4], pending, t[i + 4]);
    pending = static_cast<Carry>(c + c2);
  }
  // The result t[4..7] + pending*2^256 is below 2p: subtract p once if needed.
  return reduce_once(t + 4, pending);
}

CORE_INLINE constexpr FeP256 mul_portable(const FeP256& a, const FeP256& b) {
  uint64_t t[8];
  mul_256x256(t, a.v, b.v);
  return mont_reduce(t);
}

CORE_INLINE constexpr FeP256 sqr_portable(const FeP256& a) {
  uint64_t t[8];
  sqr_256(t, a.v);
  return mont_reduce(t);
}

#if CORE_MONT_MULX_ASM
// The same, out of line (fe_p256.cpp): where the assembly exists, only the
// assembly is inlined into the point formulas, which keeps them compact.
FeP256 mul_portable_call(const FeP256& a, const FeP256& b);
FeP256 sqr_portable_call(const FeP256& a);
#endif

// Montgomery product and square. On x86-64 processors with BMI2 and ADX the
// assembly of mont_mulx.h does the work (cpu_features.h decides, once); the
// portable code above gives identical limbs.
CORE_INLINE constexpr FeP256 mul(const FeP256& a, const FeP256& b) {
#if CORE_MONT_MULX_ASM
  if (!std::is_constant_evaluated()) {
    if (cpu_detail::g_use_mulx_adx) {
      FeP256 r;
      mont_mulx::fe_mul(r.v, a.v, b.v);
      return r;
    }
    return mul_portable_call(a, b);
  }
#endif
  return mul_portable(a, b);
}

CORE_INLINE constexpr FeP256 sqr(const FeP256& a) {
#if CORE_MONT_MULX_ASM
  if (!std::is_constant_evaluated()) {
    if (cpu_detail::g_use_mulx_adx) {
      FeP256 r;
      mont_mulx::fe_sqr(r.v, a.v);
      return r;
    }
    return sqr_portable_call(a);
  }
#endif
  return sqr_portable(a);
}

// 2^e mod p, by doubling.
constexpr U256 compute_pow2(int e) {
  U256 x;
  x.w[0] = 1;
  for (int i = 0; i < e; ++i) {
    U256 d;
    const uint64_t carry = u256_add(x, x, x);
    const uint64_t borrow = u256_sub(d, x, kP);
    if (carry || !borrow) x = d;
  }
  return x;
}

// R^2 = 2^512 mod p moves a plain value into Montgomery form; R^3 turns the
// plain inverse of a Montgomery-form value back into Montgomery form.
inline constexpr U256 kR2 = compute_pow2(512);
inline constexpr U256 kR3 = compute_pow2(768);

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

// True if the limbs hold a value below p, the invariant of every FeP256.
constexpr bool fe_is_reduced_vartime(const FeP256& a) {
  return u256_less_than_vartime(U256{{a.v[0], a.v[1], a.v[2], a.v[3]}}, fe_detail::kP);
}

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

CORE_INLINE constexpr FeP256 operator*(const FeP256& a, const FeP256& b) { return fe_detail::mul(a, b); }

CORE_INLINE constexpr FeP256 fe_sqr(const FeP256& a) { return fe_detail::sqr(a); }

CORE_INLINE constexpr FeP256 operator+(const FeP256& a, const FeP256& b) {
#if CORE_FE_ADDSUB_ASM
  if (!std::is_constant_evaluated()) {
    FeP256 r;
    fe_addsub_x86::add(r.v, a.v, b.v);
    return r;
  }
#endif
  // a + b < 2p: one conditional subtraction of p.
  uint64_t s[4] = {0, 0, 0, 0};
  Carry c = addc(0, a.v[0], b.v[0], s[0]);
  c = addc(c, a.v[1], b.v[1], s[1]);
  c = addc(c, a.v[2], b.v[2], s[2]);
  c = addc(c, a.v[3], b.v[3], s[3]);
  return fe_detail::reduce_once(s, c);
}

CORE_INLINE constexpr FeP256 operator-(const FeP256& a, const FeP256& b) {
  FeP256 r;
#if CORE_FE_ADDSUB_ASM
  if (!std::is_constant_evaluated()) {
    fe_addsub_x86::sub(r.v, a.v, b.v);
    return r;
  }
#endif
  uint64_t d[4] = {0, 0, 0, 0};
  Carry bw = subb(0, a.v[0], b.v[0], d[0]);
  bw = subb(bw, a.v[1], b.v[1], d[1]);
  bw = subb(bw, a.v[2], b.v[2], d[2]);
  bw = subb(bw, a.v[3], b.v[3], d[3]);
  // On a borrow the difference wrapped around 2^256: add p back.
  const uint64_t mask = ct_barrier(ct_mask_from_bit(bw));
  Carry c = addc(0, d[0], fe_detail::kP.w[0] & mask, r.v[0]);
  c = addc(c, d[1], fe_detail::kP.w[1] & mask, r.v[1]);
  c = addc(c, d[2], fe_detail::kP.w[2] & mask, r.v[2]);
  addc(c, d[3], fe_detail::kP.w[3] & mask, r.v[3]);
  return r;
}

constexpr FeP256 operator-(const FeP256& a) { return kFeZero - a; }

// a/2 mod p: a >> 1 when a is even, else (a + p) >> 1 (p is odd, so a + p is
// even). The 257-bit sum is shifted with its carry as the top bit.
constexpr FeP256 fe_half(const FeP256& a) {
  const uint64_t odd = ct_barrier(ct_mask_from_bit(a.v[0] & 1));
  uint64_t s[4] = {0, 0, 0, 0};
  Carry c = addc(0, a.v[0], fe_detail::kP.w[0] & odd, s[0]);
  c = addc(c, a.v[1], fe_detail::kP.w[1] & odd, s[1]);
  c = addc(c, a.v[2], fe_detail::kP.w[2] & odd, s[2]);
  c = addc(c, a.v[3], fe_detail::kP.w[3] & odd, s[3]);
  FeP256 r;
  r.v[0] = (s[0] >> 1) | (s[1] << 63);
  r.v[1] = (s[1] >> 1) | (s[2] << 63);
  r.v[2] = (s[2] >> 1) | (s[3] << 63);
  r.v[3] = (s[3] >> 1) | (uint64_t{c} << 63);
  return r;
}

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

// a^-1, constant time (modinv.h). 0 maps to 0.
FeP256 fe_inv(const FeP256& a);

// Big-endian bytes <-> field element. from_bytes reduces mod p.
FeP256 fe_from_bytes(const uint8_t in[32]);
void fe_to_bytes(const FeP256& a, uint8_t out[32]);

}  // namespace brm::core
