#pragma once
// Addition and subtraction mod p in x86-64 assembly (baseline instruction
// set: add/adc, sub/sbb, cmov; no extension, so no processor check).
//
// Compilers turn the portable carry chains of fe_p256.h into adc chains but
// keep the carry in a register between them and select with masks; here the
// flag feeds the final step directly. Same results, limb for limb, on
// operands below p. Constant time: straight-line code, cmov instead of a
// branch.

#include <cstdint>

#include "core/limb.h"

#if defined(__x86_64__) && !defined(BRM_CORE_PORTABLE_LIMBS)
#define CORE_FE_ADDSUB_ASM 1
#else
#define CORE_FE_ADDSUB_ASM 0
#endif

#if CORE_FE_ADDSUB_ASM

namespace brm::core::fe_addsub_x86 {

// Limbs 1 and 3 of p (limb 0 is 2^64 - 1, limb 2 is 0: immediates).
inline constexpr uint64_t kP1 = 0x00000000FFFFFFFFu;
inline constexpr uint64_t kP3 = 0xFFFFFFFF00000001u;

// r = a + b mod p: s = a + b (257 bits), then s - p unless that borrows.
CORE_INLINE void add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t s0 = a[0], s1 = a[1], s2 = a[2], s3 = a[3], t0, t1, t2, t3, top;
  __asm__(
      "xorl %k[top], %k[top]\n\t"
      "addq %[b0], %[s0]\n\t"
      "adcq %[b1], %[s1]\n\t"
      "adcq %[b2], %[s2]\n\t"
      "adcq %[b3], %[s3]\n\t"
      "adcq $0, %[top]\n\t"
      "movq %[s0], %[t0]\n\t"
      "movq %[s1], %[t1]\n\t"
      "movq %[s2], %[t2]\n\t"
      "movq %[s3], %[t3]\n\t"
      "subq $-1, %[t0]\n\t"
      "sbbq %[p1], %[t1]\n\t"
      "sbbq $0, %[t2]\n\t"
      "sbbq %[p3], %[t3]\n\t"
      "sbbq $0, %[top]\n\t"  // borrow: s was below p
      "cmovcq %[s0], %[t0]\n\t"
      "cmovcq %[s1], %[t1]\n\t"
      "cmovcq %[s2], %[t2]\n\t"
      "cmovcq %[s3], %[t3]\n\t"
      : [s0] "+&r"(s0), [s1] "+&r"(s1), [s2] "+&r"(s2), [s3] "+&r"(s3), [t0] "=&r"(t0), [t1] "=&r"(t1),
        [t2] "=&r"(t2), [t3] "=&r"(t3), [top] "=&r"(top)
      : [b0] "rm"(b[0]), [b1] "rm"(b[1]), [b2] "rm"(b[2]), [b3] "rm"(b[3]), [p1] "m"(kP1), [p3] "m"(kP3)
      : "cc");
  r[0] = t0, r[1] = t1, r[2] = t2, r[3] = t3;
}

// r = a - b mod p: d = a - b, plus p when that borrowed. The borrow becomes
// a mask m (all ones or zero); p & m is (m, m >> 32, 0, -(m >> 32)).
CORE_INLINE void sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t d0 = a[0], d1 = a[1], d2 = a[2], d3 = a[3], m, m1, m3;
  __asm__(
      "subq %[b0], %[d0]\n\t"
      "sbbq %[b1], %[d1]\n\t"
      "sbbq %[b2], %[d2]\n\t"
      "sbbq %[b3], %[d3]\n\t"
      "sbbq %[m], %[m]\n\t"
      "movq %[m], %[m1]\n\t"
      "shrq $32, %[m1]\n\t"
      "movq %[m1], %[m3]\n\t"
      "negq %[m3]\n\t"
      "addq %[m], %[d0]\n\t"
      "adcq %[m1], %[d1]\n\t"
      "adcq $0, %[d2]\n\t"
      "adcq %[m3], %[d3]\n\t"
      : [d0] "+&r"(d0), [d1] "+&r"(d1), [d2] "+&r"(d2), [d3] "+&r"(d3), [m] "=&r"(m), [m1] "=&r"(m1), [m3] "=&r"(m3)
      : [b0] "rm"(b[0]), [b1] "rm"(b[1]), [b2] "rm"(b[2]), [b3] "rm"(b[3])
      : "cc");
  r[0] = d0, r[1] = d1, r[2] = d2, r[3] = d3;
}

}  // namespace brm::core::fe_addsub_x86

#endif  // CORE_FE_ADDSUB_ASM
