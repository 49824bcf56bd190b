#pragma once
// 64-bit limb primitives: add with carry, subtract with borrow, and the full
// 64x64 -> 128-bit product, plus 256x256 -> 512-bit products built on them.
//
// On x86-64 the carry chains use the compiler's _addcarry_u64 /
// _subborrow_u64 builtins, which GCC and Clang compile to straight adc / sbb
// sequences; through unsigned __int128 GCC tends to spill the carries. Other
// targets, constant evaluation, and builds defining BRM_CORE_PORTABLE_LIMBS
// (to test that path on x86-64) use the __int128 formulation. Both give
// identical results, and neither branches on the data. BRM_CORE_PORTABLE_LIMBS
// also leaves out the x86-64 assembly kernels (mont_mulx.h,
// fe_p256_addsub_x86.h), so such a build runs nothing but this file's code.
//
// Everything is forced inline: these are the innermost loops of the field
// and scalar arithmetic.

#include <cstdint>
#include <type_traits>

#if defined(__x86_64__) && !defined(BRM_CORE_PORTABLE_LIMBS)
#define CORE_X86_CARRY_BUILTINS 1
#include <immintrin.h>
#else
#define CORE_X86_CARRY_BUILTINS 0
#endif

#define CORE_INLINE [[gnu::always_inline]] inline

namespace brm::core {

using u128 = unsigned __int128;
using Carry = unsigned char;  // 0 or 1

// out = a + b + c; returns the carry out.
CORE_INLINE constexpr Carry addc(Carry c, uint64_t a, uint64_t b, uint64_t& out) {
#if CORE_X86_CARRY_BUILTINS
  if (!std::is_constant_evaluated()) {
    unsigned long long r;
    c = _addcarry_u64(c, a, b, &r);
    out = r;
    return c;
  }
#endif
  const u128 s = u128{a} + b + c;
  out = static_cast<uint64_t>(s);
  return static_cast<Carry>(s >> 64);
}

// out = a - b - c; returns the borrow out.
CORE_INLINE constexpr Carry subb(Carry c, uint64_t a, uint64_t b, uint64_t& out) {
#if CORE_X86_CARRY_BUILTINS
  if (!std::is_constant_evaluated()) {
    unsigned long long r;
    c = _subborrow_u64(c, a, b, &r);
    out = r;
    return c;
  }
#endif
  const u128 d = u128{a} - b - c;
  out = static_cast<uint64_t>(d);
  return static_cast<Carry>((d >> 64) & 1);
}

// Returns the low half of a * b and stores the high half in hi.
CORE_INLINE constexpr uint64_t mulw(uint64_t a, uint64_t b, uint64_t& hi) {
  const u128 p = u128{a} * b;
  hi = static_cast<uint64_t>(p >> 64);
  return static_cast<uint64_t>(p);
}

// t = a * b, row by row: each row's four products are first combined into a
// five-limb value (low halves plus the high halves one limb up), which is
// then added into t with one carry chain.
CORE_INLINE constexpr void mul_256x256(uint64_t t[8], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t h0 = 0, h1 = 0, h2 = 0, h3 = 0, l0 = 0, l1 = 0, l2 = 0, l3 = 0;
  Carry c;
  t[0] = mulw(a[0], b[0], h0);
  l1 = mulw(a[1], b[0], h1);
  l2 = mulw(a[2], b[0], h2);
  l3 = mulw(a[3], b[0], h3);
  c = addc(0, l1, h0, t[1]);
  c = addc(c, l2, h1, t[2]);
  c = addc(c, l3, h2, t[3]);
  t[4] = h3 + c;  // cannot overflow: the row is below 2^320
#pragma GCC unroll 3
  for (int i = 1; i < 4; ++i) {
    l0 = mulw(a[0], b[i], h0);
    l1 = mulw(a[1], b[i], h1);
    l2 = mulw(a[2], b[i], h2);
    l3 = mulw(a[3], b[i], h3);
    c = addc(0, l1, h0, l1);
    c = addc(c, l2, h1, l2);
    c = addc(c, l3, h2, l3);
    h3 += c;
    c = addc(0, t[i], l0, t[i]);
    c = addc(c, t[i + 1], l1, t[i + 1]);
    c = addc(c, t[i + 2], l2, t[i + 2]);
    c = addc(c, t[i + 3], l3, t[i + 3]);
    t[i + 4] = h3 + c;  // the partial product is below 2^(64(i+5))
  }
}

// t = a * a: the six cross products once, doubled, plus the four squares.
CORE_INLINE constexpr void sqr_256(uint64_t t[8], const uint64_t a[4]) {
  uint64_t h01 = 0, h02 = 0, h03 = 0, h12 = 0, h13 = 0, h23 = 0;
  const uint64_t l01 = mulw(a[0], a[1], h01);
  const uint64_t l02 = mulw(a[0], a[2], h02);
  const uint64_t l03 = mulw(a[0], a[3], h03);
  const uint64_t l12 = mulw(a[1], a[2], h12);
  const uint64_t l13 = mulw(a[1], a[3], h13);
  const uint64_t l23 = mulw(a[2], a[3], h23);
  // Cross products sum_{i<j} a_i a_j 2^(64(i+j)) into x1..x6.
  uint64_t x1 = l01, x2 = 0, x3 = 0, x4 = 0, x5 = 0, x6 = 0, x7 = 0;
  Carry c;
  c = addc(0, h01, l02, x2);
  c = addc(c, h02, l03, x3);
  c = addc(c, h03, 0, x4);  // no carry out: h03 < 2^64 - 1
  c = addc(0, x3, l12, x3);
  c = addc(c, x4, h12, x4);
  x5 = c;
  c = addc(0, x4, l13, x4);
  c = addc(c, x5, h13, x5);
  x6 = c;
  c = addc(0, x5, l23, x5);
  c = addc(c, x6, h23, x6);
  // Double them.
  x7 = x6 >> 63;
  x6 = (x6 << 1) | (x5 >> 63);
  x5 = (x5 << 1) | (x4 >> 63);
  x4 = (x4 << 1) | (x3 >> 63);
  x3 = (x3 << 1) | (x2 >> 63);
  x2 = (x2 << 1) | (x1 >> 63);
  x1 <<= 1;
  // Add the squares a_i^2 at limb 2i.
  uint64_t s0h = 0, s1h = 0, s2h = 0, s3h = 0;
  const uint64_t s0 = mulw(a[0], a[0], s0h);
  const uint64_t s1 = mulw(a[1], a[1], s1h);
  const uint64_t s2 = mulw(a[2], a[2], s2h);
  const uint64_t s3 = mulw(a[3], a[3], s3h);
  t[0] = s0;
  c = addc(0, x1, s0h, t[1]);
  c = addc(c, x2, s1, t[2]);
  c = addc(c, x3, s1h, t[3]);
  c = addc(c, x4, s2, t[4]);
  c = addc(c, x5, s2h, t[5]);
  c = addc(c, x6, s3, t[6]);
  addc(c, x7, s3h, t[7]);
}

}  // namespace brm::core
