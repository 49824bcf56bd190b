#pragma once
// Montgomery multiplication and squaring for the two P-256 moduli (p for
// the field, n for scalars) in x86-64 assembly, on BMI2 and ADX:
//   mulx  a 64x64 -> 128-bit product that leaves the flags alone,
//   adcx  add with carry through CF only,
//   adox  add with carry through OF only,
// so a row of partial products is summed with two interleaved carry chains
// (low halves on CF, high halves on OF) and no flag saving. Compilers do not
// produce this code from intrinsics, hence assembly.
//
// Only reached when cpu_supports(MulImpl::kMulxAdx) (see cpu_features.h).
// Operands are four limbs, least significant first, below the modulus; the
// result is a*b*2^-256 (a*a*2^-256 for squaring) fully reduced, equal limb
// for limb to the portable code (fe_p256.h, scalar_p256.cpp).
//
// Constant time: straight-line code. The final choice between t and t - m
// uses cmov, which does not branch.
//
// Shape of every kernel: the 512-bit product t0..t7 first, then four
// Montgomery rounds that each clear the lowest limb by adding a multiple of
// the modulus (carries run up to the spare limb t8), then one conditional
// subtraction of the modulus from t4..t8, which is below twice the modulus.
//
// Registers: ten for the limbs t0..t7 and the temporaries x, y; the operand
// pointers, which are dead once the product is formed and then hold the
// spare limb t8; and rdx (implicit in mulx): thirteen, which leaves room for a frame pointer and
// for the registers sanitizer builds take. The moduli are memory operands;
// the operands are read through their pointers, so the statements declare a
// memory clobber rather than one memory operand per array.

#include <cstdint>

#include "core/limb.h"

#if defined(__x86_64__) && !defined(BRM_CORE_PORTABLE_LIMBS)
#define CORE_MONT_MULX_ASM 1
#else
#define CORE_MONT_MULX_ASM 0
#endif

#if CORE_MONT_MULX_ASM

namespace brm::core::mont_mulx {

// The moduli, limbs least significant first, and -n^-1 mod 2^64.
inline constexpr uint64_t kP[4] = {0xFFFFFFFFFFFFFFFFu, 0x00000000FFFFFFFFu, 0x0000000000000000u,
                                   0xFFFFFFFF00000001u};
inline constexpr uint64_t kN[4] = {0xF3B9CAC2FC632551u, 0xBCE6FAADA7179E84u, 0xFFFFFFFFFFFFFFFFu,
                                   0xFFFFFFFF00000000u};
inline constexpr uint64_t kN0Inv = 0xCCD1C8AAEE00BC4Fu;
static_assert(kN0Inv * kN[0] == ~uint64_t{0}, "kN0Inv must be -n^-1 mod 2^64");

// t0..t7 = a * b, row by row. Row 0 needs one carry chain; rows 1-3 add
// a * b_i at limb i with lows on CF and highs on OF. The xor clears both
// flags and zeroes the row's new top limb.
#define CORE_MULX_PRODUCT                   \
  "movq 0(%[b]), %%rdx\n\t"                 \
  "mulxq 0(%[a]), %[t0], %[t1]\n\t"         \
  "mulxq 8(%[a]), %[x], %[t2]\n\t"          \
  "addq %[x], %[t1]\n\t"                    \
  "mulxq 16(%[a]), %[x], %[t3]\n\t"         \
  "adcq %[x], %[t2]\n\t"                    \
  "mulxq 24(%[a]), %[x], %[t4]\n\t"         \
  "adcq %[x], %[t3]\n\t"                    \
  "adcq $0, %[t4]\n\t"                      \
  CORE_MULX_ROW("8", t1, t2, t3, t4, t5)    \
  CORE_MULX_ROW("16", t2, t3, t4, t5, t6)   \
  CORE_MULX_ROW("24", t3, t4, t5, t6, t7)

#define CORE_MULX_ROW(OFF, Ti, Ti1, Ti2, Ti3, Ti4) \
  "movq " OFF "(%[b]), %%rdx\n\t"                  \
  "xorl %k[" #Ti4 "], %k[" #Ti4 "]\n\t"            \
  "mulxq 0(%[a]), %[x], %[y]\n\t"                  \
  "adcxq %[x], %[" #Ti "]\n\t"                     \
  "adoxq %[y], %[" #Ti1 "]\n\t"                    \
  "mulxq 8(%[a]), %[x], %[y]\n\t"                  \
  "adcxq %[x], %[" #Ti1 "]\n\t"                    \
  "adoxq %[y], %[" #Ti2 "]\n\t"                    \
  "mulxq 16(%[a]), %[x], %[y]\n\t"                 \
  "adcxq %[x], %[" #Ti2 "]\n\t"                    \
  "adoxq %[y], %[" #Ti3 "]\n\t"                    \
  "mulxq 24(%[a]), %[x], %[y]\n\t"                 \
  "adcxq %[x], %[" #Ti3 "]\n\t"                    \
  "adoxq %[y], %[" #Ti4 "]\n\t"                    \
  "movl $0, %k[x]\n\t"                             \
  "adcxq %[x], %[" #Ti4 "]\n\t"

// t0..t7 = a * a: the six cross products a_i a_j (i < j) once, doubled,
// plus the squares a_i^2 at limb 2i.
#define CORE_MULX_SQUARE                                     \
  /* a0 * (a1, a2, a3), then a3 * (a1, a2): t1..t6 */        \
  "movq 0(%[a]), %%rdx\n\t"                                  \
  "mulxq 8(%[a]), %[t1], %[t2]\n\t"                          \
  "mulxq 16(%[a]), %[x], %[t3]\n\t"                          \
  "addq %[x], %[t2]\n\t"                                     \
  "mulxq 24(%[a]), %[x], %[t4]\n\t"                          \
  "adcq %[x], %[t3]\n\t"                                     \
  "movq 24(%[a]), %%rdx\n\t"                                 \
  "mulxq 8(%[a]), %[x], %[t5]\n\t"                           \
  "adcq %[x], %[t4]\n\t"                                     \
  "mulxq 16(%[a]), %[x], %[t6]\n\t"                          \
  "adcq %[x], %[t5]\n\t"                                     \
  "adcq $0, %[t6]\n\t"                                       \
  /* + a1 a2 at limb 3 */                                    \
  "movq 8(%[a]), %%rdx\n\t"                                  \
  "mulxq 16(%[a]), %[x], %[y]\n\t"                           \
  "addq %[x], %[t3]\n\t"                                     \
  "adcq %[y], %[t4]\n\t"                                     \
  "adcq $0, %[t5]\n\t"                                       \
  "adcq $0, %[t6]\n\t"                                       \
  /* double; t7 takes the bit shifted out */                 \
  "xorl %k[t7], %k[t7]\n\t"                                  \
  "addq %[t1], %[t1]\n\t"                                    \
  "adcq %[t2], %[t2]\n\t"                                    \
  "adcq %[t3], %[t3]\n\t"                                    \
  "adcq %[t4], %[t4]\n\t"                                    \
  "adcq %[t5], %[t5]\n\t"                                    \
  "adcq %[t6], %[t6]\n\t"                                    \
  "adcq $0, %[t7]\n\t"                                       \
  /* + the squares */                                        \
  "movq 0(%[a]), %%rdx\n\t"                                  \
  "mulxq %%rdx, %[t0], %[y]\n\t"                             \
  "addq %[y], %[t1]\n\t"                                     \
  "movq 8(%[a]), %%rdx\n\t"                                  \
  "mulxq %%rdx, %[x], %[y]\n\t"                              \
  "adcq %[x], %[t2]\n\t"                                     \
  "adcq %[y], %[t3]\n\t"                                     \
  "movq 16(%[a]), %%rdx\n\t"                                 \
  "mulxq %%rdx, %[x], %[y]\n\t"                              \
  "adcq %[x], %[t4]\n\t"                                     \
  "adcq %[y], %[t5]\n\t"                                     \
  "movq 24(%[a]), %%rdx\n\t"                                 \
  "mulxq %%rdx, %[x], %[y]\n\t"                              \
  "adcq %[x], %[t6]\n\t"                                     \
  "adcq %[y], %[t7]\n\t"

// Reduction mod p. Because p = -1 (mod 2^64), the quotient digit of round i
// is m = t_i itself, and adding m*p*2^(64i) clears limb i by adding m*2^32
// at limb i+1 (m << 32 there, m >> 32 at limb i+2) and m*p3 at limb i+3:
// one mulx per round (see fe_detail::mont_reduce for the derivation).
//
// The carry out of round i's chain (out of limb i+4) is not rippled up at
// once: sbb keeps it as 0 or -1 in the spent limb t_i, and round i+1 adds it
// to the high half of its product, which goes into limb i+5, where the
// carry belongs. That high half is below p3 = 2^64 - 2^32 + 1, so adding 1
// cannot overflow. The last round's carry lands in the spare limb.
#define CORE_MULX_REDUCE_P_ROUND(Ti, Ti1, Ti2, Ti3, Ti4, ADD_PREV) \
  "movq %[" #Ti "], %%rdx\n\t"                                    \
  "mulxq %[m3], %[x], %[y]\n\t" ADD_PREV                         \
  "shlq $32, %%rdx\n\t"                                           \
  "shrq $32, %[" #Ti "]\n\t"                                      \
  "addq %%rdx, %[" #Ti1 "]\n\t"                                   \
  "adcq %[" #Ti "], %[" #Ti2 "]\n\t"                              \
  "adcq %[x], %[" #Ti3 "]\n\t"                                    \
  "adcq %[y], %[" #Ti4 "]\n\t"

#define CORE_MULX_REDUCE_P(T8)                                          \
  CORE_MULX_REDUCE_P_ROUND(t0, t1, t2, t3, t4, "")                      \
  "sbbq %[t0], %[t0]\n\t"                                              \
  CORE_MULX_REDUCE_P_ROUND(t1, t2, t3, t4, t5, "subq %[t0], %[y]\n\t") \
  "sbbq %[t1], %[t1]\n\t"                                              \
  CORE_MULX_REDUCE_P_ROUND(t2, t3, t4, t5, t6, "subq %[t1], %[y]\n\t") \
  "sbbq %[t2], %[t2]\n\t"                                              \
  CORE_MULX_REDUCE_P_ROUND(t3, t4, t5, t6, t7, "subq %[t2], %[y]\n\t") \
  "movl $0, %k[" #T8 "]\n\t"                                           \
  "adcq $0, %[" #T8 "]\n\t"

// Reduction mod n, textbook: m = t_i * (-n^-1) mod 2^64, then t += m*n*2^(64i)
// with the same two carry chains as a product row. Limb i becomes zero and
// serves as the zero operand that ripples both carries up to t8.
#define CORE_MULX_REDUCE_N_ROUND(Ti, Ti1, Ti2, Ti3, Ti4, CARRY_UP) \
  "movq %[" #Ti "], %%rdx\n\t"                                     \
  "imulq %[n0inv], %%rdx\n\t"                                      \
  "xorl %k[x], %k[x]\n\t"                                          \
  "mulxq %[m0], %[x], %[y]\n\t"                                    \
  "adcxq %[x], %[" #Ti "]\n\t"                                     \
  "adoxq %[y], %[" #Ti1 "]\n\t"                                    \
  "mulxq %[m1], %[x], %[y]\n\t"                                    \
  "adcxq %[x], %[" #Ti1 "]\n\t"                                    \
  "adoxq %[y], %[" #Ti2 "]\n\t"                                    \
  "mulxq %[m2], %[x], %[y]\n\t"                                    \
  "adcxq %[x], %[" #Ti2 "]\n\t"                                    \
  "adoxq %[y], %[" #Ti3 "]\n\t"                                    \
  "mulxq %[m3], %[x], %[y]\n\t"                                    \
  "adcxq %[x], %[" #Ti3 "]\n\t"                                    \
  "adoxq %[y], %[" #Ti4 "]\n\t"                                    \
  "adcxq %[" #Ti "], %[" #Ti4 "]\n\t" CARRY_UP

#define CORE_MULX_CARRY2(Z, T) "adcxq %[" #Z "], %[" #T "]\n\tadoxq %[" #Z "], %[" #T "]\n\t"

#define CORE_MULX_REDUCE_N(T8)                                                                      \
  "xorl %k[" #T8 "], %k[" #T8 "]\n\t"                                                               \
  CORE_MULX_REDUCE_N_ROUND(t0, t1, t2, t3, t4,                                                      \
                           CORE_MULX_CARRY2(t0, t5) CORE_MULX_CARRY2(t0, t6) CORE_MULX_CARRY2(t0, t7) \
                               CORE_MULX_CARRY2(t0, T8))                                            \
  CORE_MULX_REDUCE_N_ROUND(t1, t2, t3, t4, t5,                                                      \
                           CORE_MULX_CARRY2(t1, t6) CORE_MULX_CARRY2(t1, t7) CORE_MULX_CARRY2(t1, T8)) \
  CORE_MULX_REDUCE_N_ROUND(t2, t3, t4, t5, t6, CORE_MULX_CARRY2(t2, t7) CORE_MULX_CARRY2(t2, T8))   \
  CORE_MULX_REDUCE_N_ROUND(t3, t4, t5, t6, t7, CORE_MULX_CARRY2(t3, T8))

// t0..t3 = (t4..t7, T8) - m if that does not borrow, else t4..t7.
#define CORE_MULX_SUBTRACT_MODULUS(T8) \
  "movq %[t4], %[t0]\n\t"              \
  "movq %[t5], %[t1]\n\t"              \
  "movq %[t6], %[t2]\n\t"              \
  "movq %[t7], %[t3]\n\t"              \
  "subq %[m0], %[t0]\n\t"              \
  "sbbq %[m1], %[t1]\n\t"              \
  "sbbq %[m2], %[t2]\n\t"              \
  "sbbq %[m3], %[t3]\n\t"              \
  "sbbq $0, %[" #T8 "]\n\t"            \
  "cmovcq %[t4], %[t0]\n\t"            \
  "cmovcq %[t5], %[t1]\n\t"            \
  "cmovcq %[t6], %[t2]\n\t"            \
  "cmovcq %[t7], %[t3]\n\t"

#define CORE_MULX_OUTPUTS                                                                                      \
  [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [t5] "=&r"(t5), [t6] "=&r"(t6), \
      [t7] "=&r"(t7), [x] "=&r"(x), [y] "=&r"(y)

// r = a*b*2^-256 mod p.
CORE_INLINE void fe_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, x, y;
  const uint64_t* pa = a;
  const uint64_t* pb = b;  // becomes t8 after the product
  __asm__(CORE_MULX_PRODUCT CORE_MULX_REDUCE_P(b) CORE_MULX_SUBTRACT_MODULUS(b)
          : CORE_MULX_OUTPUTS, [a] "+&r"(pa), [b] "+&r"(pb)
          : [m0] "m"(kP[0]), [m1] "m"(kP[1]), [m2] "m"(kP[2]), [m3] "m"(kP[3])
          : "rdx", "cc", "memory");
  r[0] = t0, r[1] = t1, r[2] = t2, r[3] = t3;
}

// r = a*a*2^-256 mod p.
CORE_INLINE void fe_sqr(uint64_t r[4], const uint64_t a[4]) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, x, y;
  const uint64_t* pa = a;  // becomes t8 after the square
  __asm__(CORE_MULX_SQUARE CORE_MULX_REDUCE_P(a) CORE_MULX_SUBTRACT_MODULUS(a)
          : CORE_MULX_OUTPUTS, [a] "+&r"(pa)
          : [m0] "m"(kP[0]), [m1] "m"(kP[1]), [m2] "m"(kP[2]), [m3] "m"(kP[3])
          : "rdx", "cc", "memory");
  r[0] = t0, r[1] = t1, r[2] = t2, r[3] = t3;
}

// r = a*b*2^-256 mod n.
CORE_INLINE void scalar_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, x, y;
  const uint64_t* pa = a;
  const uint64_t* pb = b;  // becomes t8 after the product
  __asm__(CORE_MULX_PRODUCT CORE_MULX_REDUCE_N(b) CORE_MULX_SUBTRACT_MODULUS(b)
          : CORE_MULX_OUTPUTS, [a] "+&r"(pa), [b] "+&r"(pb)
          : [m0] "m"(kN[0]), [m1] "m"(kN[1]), [m2] "m"(kN[2]), [m3] "m"(kN[3]), [n0inv] "m"(kN0Inv)
          : "rdx", "cc", "memory");
  r[0] = t0, r[1] = t1, r[2] = t2, r[3] = t3;
}

// r = a*a*2^-256 mod n.
CORE_INLINE void scalar_sqr(uint64_t r[4], const uint64_t a[4]) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, x, y;
  const uint64_t* pa = a;  // becomes t8 after the square
  __asm__(CORE_MULX_SQUARE CORE_MULX_REDUCE_N(a) CORE_MULX_SUBTRACT_MODULUS(a)
          : CORE_MULX_OUTPUTS, [a] "+&r"(pa)
          : [m0] "m"(kN[0]), [m1] "m"(kN[1]), [m2] "m"(kN[2]), [m3] "m"(kN[3]), [n0inv] "m"(kN0Inv)
          : "rdx", "cc", "memory");
  r[0] = t0, r[1] = t1, r[2] = t2, r[3] = t3;
}

#undef CORE_MULX_OUTPUTS
#undef CORE_MULX_SUBTRACT_MODULUS
#undef CORE_MULX_REDUCE_N
#undef CORE_MULX_CARRY2
#undef CORE_MULX_REDUCE_N_ROUND
#undef CORE_MULX_REDUCE_P
#undef CORE_MULX_REDUCE_P_ROUND
#undef CORE_MULX_SQUARE
#undef CORE_MULX_ROW
#undef CORE_MULX_PRODUCT

}  // namespace brm::core::mont_mulx

#endif  // CORE_MONT_MULX_ASM
