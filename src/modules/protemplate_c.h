// The C part of the runtime verifier that brelmorpro.protemplate puts into
// every built program: verbatim C (inside a Cython `cdef extern from *`
// block) for SHA-256, P-256 field and scalar arithmetic on 64-bit limbs, the
// comb multiplication u1*G + u2*Q, Base64url decoding, the clock and the
// machine's identity.
//
// Everything here is C, so no Python code can rebind what the verifier
// hashes with, how it recovers and checks its key, or what it reads the time
// from.  Verification data is public: nothing here runs in constant time.
//
// The text passes through Tempita and through Cython's string parser, so it
// holds no two braces in a row and no backslash.
#pragma once

namespace brm::mod {

// The C code before the constant table of multiples of G.
inline constexpr char kVerifierCHead[] = R"VC(
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* A field element or scalar: four 64-bit limbs, least significant first. */
typedef struct { uint64_t v[4]; } rtv_fe;
/* Jacobian point (X, Y, Z) for the affine (X/Z^2, Y/Z^3); Z = 0 is infinity. */
typedef struct { rtv_fe x, y, z; } rtv_jac;
/* Affine point, never infinity. */
typedef struct { rtv_fe x, y; } rtv_aff;
/* The configured key, ready for verification: entry i of the comb table is
   sum(((i >> t) & 1) * 2^(64 t) * Q, t = 0..3); entry 0 is not used. */
typedef struct { rtv_aff q_comb[16]; } rtv_key;

/* Small helpers forced inline where the compiler allows it, so that the
   constant moduli fold into the arithmetic. */
#if defined(__GNUC__)
#define RTV_INLINE static inline __attribute__((always_inline))
#else
#define RTV_INLINE static inline
#endif

/* ---- 64-bit limb primitives (portable; a 128-bit type where the compiler
   has one). */

#if defined(__SIZEOF_INT128__)
typedef unsigned __int128 rtv_u128;
/* The low word of a * b + c + d (which always fits 128 bits); *hi the high. */
RTV_INLINE uint64_t rtv_mac(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t *hi) {
    rtv_u128 t = (rtv_u128)a * b + c + d;
    *hi = (uint64_t)(t >> 64);
    return (uint64_t)t;
}
RTV_INLINE uint64_t rtv_adc(uint64_t a, uint64_t b, uint64_t *carry) {
    rtv_u128 t = (rtv_u128)a + b + *carry;
    *carry = (uint64_t)(t >> 64);
    return (uint64_t)t;
}
#else
RTV_INLINE uint64_t rtv_mac(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t *hi) {
    uint64_t al = (uint32_t)a, ah = a >> 32, bl = (uint32_t)b, bh = b >> 32;
    uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
    uint64_t mid = (ll >> 32) + (uint32_t)lh + (uint32_t)hl;
    uint64_t lo = (mid << 32) | (uint32_t)ll;
    uint64_t high = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
    lo += c;
    high += lo < c;
    lo += d;
    high += lo < d;
    *hi = high;
    return lo;
}
RTV_INLINE uint64_t rtv_adc(uint64_t a, uint64_t b, uint64_t *carry) {
    uint64_t s = a + b, c1 = s < a, t = s + *carry, c2 = t < s;
    *carry = c1 | c2;
    return t;
}
#endif

RTV_INLINE uint64_t rtv_sbb(uint64_t a, uint64_t b, uint64_t *borrow) {
    uint64_t d = a - b, b1 = a < b, t = d - *borrow, b2 = d < *borrow;
    *borrow = b1 | b2;
    return t;
}

/* The two moduli and the Montgomery constants (R = 2^256). */
static const rtv_fe RTV_P = { { 0xffffffffffffffffULL, 0x00000000ffffffffULL, 0, 0xffffffff00000001ULL } };
static const rtv_fe RTV_N = { { 0xf3b9cac2fc632551ULL, 0xbce6faada7179e84ULL,
                                0xffffffffffffffffULL, 0xffffffff00000000ULL } };
/* R mod p (the field's 1 in Montgomery form), R^2 mod p, b * R mod p. */
static const rtv_fe RTV_P_ONE = { { 1, 0xffffffff00000000ULL, 0xffffffffffffffffULL, 0x00000000fffffffeULL } };
static const rtv_fe RTV_P_RR = { { 3, 0xfffffffbffffffffULL, 0xfffffffffffffffeULL, 0x00000004fffffffdULL } };
static const rtv_fe RTV_P_B = { { 0xd89cdf6229c4bddfULL, 0xacf005cd78843090ULL,
                                  0xe5a220abf7212ed6ULL, 0xdc30061d04874834ULL } };
/* R mod n, R^2 mod n. */
static const rtv_fe RTV_N_ONE = { { 0x0c46353d039cdaafULL, 0x4319055258e8617bULL, 0, 0x00000000ffffffffULL } };
static const rtv_fe RTV_N_RR = { { 0x83244c95be79eea2ULL, 0x4699799c49bd6fa6ULL,
                                   0x2845b2392b6bec59ULL, 0x66e12d94f3d95620ULL } };
/* p - 2 and n - 2, the exponents of inversion by Fermat's little theorem. */
static const rtv_fe RTV_N_MINUS_2 = { { 0xf3b9cac2fc63254fULL, 0xbce6faada7179e84ULL,
                                        0xffffffffffffffffULL, 0xffffffff00000000ULL } };
/* -1/n mod 2^64; for p it is 1 (p = -1 mod 2^64). */
#define RTV_N_M0INV 0xccd1c8aaee00bc4fULL

RTV_INLINE int rtv_is_zero(const rtv_fe *a) {
    return (a->v[0] | a->v[1] | a->v[2] | a->v[3]) == 0;
}

RTV_INLINE int rtv_equal(const rtv_fe *a, const rtv_fe *b) {
    return ((a->v[0] ^ b->v[0]) | (a->v[1] ^ b->v[1]) | (a->v[2] ^ b->v[2]) | (a->v[3] ^ b->v[3])) == 0;
}

/* a < b as 256-bit integers. */
RTV_INLINE int rtv_less(const rtv_fe *a, const rtv_fe *b) {
    uint64_t borrow = 0;
    rtv_sbb(a->v[0], b->v[0], &borrow);
    rtv_sbb(a->v[1], b->v[1], &borrow);
    rtv_sbb(a->v[2], b->v[2], &borrow);
    rtv_sbb(a->v[3], b->v[3], &borrow);
    return (int)borrow;
}

/* The 256-bit big-endian integer of 32 bytes. */
static void rtv_from_bytes(rtv_fe *r, const unsigned char *b) {
    int i, j;
    for (i = 0; i < 4; i++) {
        uint64_t w = 0;
        for (j = 0; j < 8; j++) w = (w << 8) | b[8 * (3 - i) + j];
        r->v[i] = w;
    }
}

/* (t4 t3 t2 t1 t0) < 2m reduced into [0, m) by one conditional subtraction.
   After a product the subtraction is needed for a minority of values and
   the branch is the faster choice; after a sum see rtv_reduce_sum. */
RTV_INLINE void rtv_reduce_once(rtv_fe *r, uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4,
                                   const rtv_fe *m) {
    uint64_t borrow = 0, d0, d1, d2, d3;
    d0 = rtv_sbb(t0, m->v[0], &borrow);
    d1 = rtv_sbb(t1, m->v[1], &borrow);
    d2 = rtv_sbb(t2, m->v[2], &borrow);
    d3 = rtv_sbb(t3, m->v[3], &borrow);
    if (borrow > t4) {
        /* The value was below m already. */
        r->v[0] = t0; r->v[1] = t1; r->v[2] = t2; r->v[3] = t3;
    } else {
        r->v[0] = d0; r->v[1] = d1; r->v[2] = d2; r->v[3] = d3;
    }
}

/* The same for the sum of two values below m, where the subtraction is
   needed as often as not, so that a branch would be mispredicted half the
   time: the result is chosen with a mask instead. */
RTV_INLINE void rtv_reduce_sum(rtv_fe *r, uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3, uint64_t t4,
                                  const rtv_fe *m) {
    uint64_t borrow = 0, d0, d1, d2, d3, keep;
    d0 = rtv_sbb(t0, m->v[0], &borrow);
    d1 = rtv_sbb(t1, m->v[1], &borrow);
    d2 = rtv_sbb(t2, m->v[2], &borrow);
    d3 = rtv_sbb(t3, m->v[3], &borrow);
    /* All ones when the subtraction borrowed beyond t4: the value was below
       m already. */
    keep = 0 - (uint64_t)(borrow > t4);
    r->v[0] = (t0 & keep) | (d0 & ~keep);
    r->v[1] = (t1 & keep) | (d1 & ~keep);
    r->v[2] = (t2 & keep) | (d2 & ~keep);
    r->v[3] = (t3 & keep) | (d3 & ~keep);
}

/* One round of the Montgomery product below: t += a * bi, then
   t = (t + u * m) / 2^64 with u chosen to clear the low word. */
RTV_INLINE void rtv_mont_round(uint64_t t[5], const rtv_fe *a, uint64_t bi, const rtv_fe *m, uint64_t m0inv) {
    uint64_t c, u, t5;
    t[0] = rtv_mac(a->v[0], bi, t[0], 0, &c);
    t[1] = rtv_mac(a->v[1], bi, t[1], c, &c);
    t[2] = rtv_mac(a->v[2], bi, t[2], c, &c);
    t[3] = rtv_mac(a->v[3], bi, t[3], c, &c);
    t[4] += c;
    t5 = t[4] < c;
    u = t[0] * m0inv;
    (void)rtv_mac(u, m->v[0], t[0], 0, &c);
    t[0] = rtv_mac(u, m->v[1], t[1], c, &c);
    t[1] = rtv_mac(u, m->v[2], t[2], c, &c);
    t[2] = rtv_mac(u, m->v[3], t[3], c, &c);
    t[3] = t[4] + c;
    t[4] = t5 + (t[3] < c);
}

/* Montgomery product a * b / R mod m for a, b < m (coarsely integrated
   operand scanning); m0inv = -1/m mod 2^64.  Inlined into one function per
   modulus, where the constant modulus folds into the code; the four rounds
   are written out so that the compiler keeps t in registers. */
RTV_INLINE void rtv_mont_mul(rtv_fe *r, const rtv_fe *a, const rtv_fe *b, const rtv_fe *m, uint64_t m0inv) {
    uint64_t t[5] = { 0, 0, 0, 0, 0 };
    rtv_mont_round(t, a, b->v[0], m, m0inv);
    rtv_mont_round(t, a, b->v[1], m, m0inv);
    rtv_mont_round(t, a, b->v[2], m, m0inv);
    rtv_mont_round(t, a, b->v[3], m, m0inv);
    rtv_reduce_once(r, t[0], t[1], t[2], t[3], t[4], m);
}

/* ---- The field of p, elements in Montgomery form. */

static void rtv_fe_mul(rtv_fe *r, const rtv_fe *a, const rtv_fe *b) {
    rtv_mont_mul(r, a, b, &RTV_P, 1);
}

RTV_INLINE void rtv_fe_add(rtv_fe *r, const rtv_fe *a, const rtv_fe *b) {
    uint64_t carry = 0, t0, t1, t2, t3;
    t0 = rtv_adc(a->v[0], b->v[0], &carry);
    t1 = rtv_adc(a->v[1], b->v[1], &carry);
    t2 = rtv_adc(a->v[2], b->v[2], &carry);
    t3 = rtv_adc(a->v[3], b->v[3], &carry);
    rtv_reduce_sum(r, t0, t1, t2, t3, carry, &RTV_P);
}

RTV_INLINE void rtv_fe_sub(rtv_fe *r, const rtv_fe *a, const rtv_fe *b) {
    uint64_t borrow = 0, carry = 0, t0, t1, t2, t3, mask;
    t0 = rtv_sbb(a->v[0], b->v[0], &borrow);
    t1 = rtv_sbb(a->v[1], b->v[1], &borrow);
    t2 = rtv_sbb(a->v[2], b->v[2], &borrow);
    t3 = rtv_sbb(a->v[3], b->v[3], &borrow);
    /* plus p when that borrowed */
    mask = 0 - borrow;
    r->v[0] = rtv_adc(t0, RTV_P.v[0] & mask, &carry);
    r->v[1] = rtv_adc(t1, RTV_P.v[1] & mask, &carry);
    r->v[2] = rtv_adc(t2, RTV_P.v[2] & mask, &carry);
    r->v[3] = rtv_adc(t3, RTV_P.v[3] & mask, &carry);
}

/* Montgomery form of 0 <= a < p. */
static void rtv_fe_to_mont(rtv_fe *r, const rtv_fe *a) {
    rtv_fe_mul(r, a, &RTV_P_RR);
}


/* ---- Scalars modulo n, in Montgomery form where the comment says so. */

static void rtv_sc_mul(rtv_fe *r, const rtv_fe *a, const rtv_fe *b) {
    rtv_mont_mul(r, a, b, &RTV_N, RTV_N_M0INV);
}

/* base^exponent for a base in Montgomery form (result likewise), modulo p or
   n, with a fixed window of four bits.  Variable time: only public values
   are ever raised here. */
static void rtv_pow(rtv_fe *r, const rtv_fe *base, const rtv_fe *exponent, int modulo_n) {
    rtv_fe table[16], acc;
    int i, k;
    table[0] = modulo_n ? RTV_N_ONE : RTV_P_ONE;
    table[1] = *base;
    for (i = 2; i < 16; i++) {
        if (modulo_n) rtv_sc_mul(&table[i], &table[i - 1], base);
        else rtv_fe_mul(&table[i], &table[i - 1], base);
    }
    acc = table[0];
    for (i = 63; i >= 0; i--) {
        unsigned nibble = (unsigned)(exponent->v[i / 16] >> (4 * (i % 16))) & 15;
        for (k = 0; k < 4; k++) {
            if (modulo_n) rtv_sc_mul(&acc, &acc, &acc);
            else rtv_fe_mul(&acc, &acc, &acc);
        }
        if (nibble) {
            if (modulo_n) rtv_sc_mul(&acc, &acc, &table[nibble]);
            else rtv_fe_mul(&acc, &acc, &table[nibble]);
        }
    }
    *r = acc;
}

/* ---- Points. */

/* 2P with a = -3, "dbl-2001-b" (Bernstein-Lange EFD), 3M + 5S:
     delta = Z1^2, gamma = Y1^2, beta = X1*gamma, alpha = 3*(X1-delta)*(X1+delta),
     X3 = alpha^2 - 8*beta, Z3 = (Y1+Z1)^2 - gamma - delta,
     Y3 = alpha*(4*beta - X3) - 8*gamma^2.
   Infinity (Z1 = 0) gives Z3 = 0 again; P-256 has no point with Y = 0. */
static void rtv_jac_double(rtv_jac *r, const rtv_jac *p) {
    rtv_fe delta, gamma, beta, alpha, t, u, beta4;
    rtv_fe_mul(&delta, &p->z, &p->z);
    rtv_fe_mul(&gamma, &p->y, &p->y);
    rtv_fe_mul(&beta, &p->x, &gamma);
    rtv_fe_sub(&t, &p->x, &delta);
    rtv_fe_add(&u, &p->x, &delta);
    rtv_fe_mul(&t, &t, &u);
    rtv_fe_add(&alpha, &t, &t);
    rtv_fe_add(&alpha, &alpha, &t);
    rtv_fe_add(&beta4, &beta, &beta);
    rtv_fe_add(&beta4, &beta4, &beta4);
    rtv_fe_add(&t, &p->y, &p->z);
    rtv_fe_mul(&t, &t, &t);
    rtv_fe_sub(&t, &t, &gamma);
    rtv_fe_sub(&r->z, &t, &delta);
    rtv_fe_mul(&t, &alpha, &alpha);
    rtv_fe_add(&u, &beta4, &beta4);
    rtv_fe_sub(&r->x, &t, &u);
    rtv_fe_mul(&t, &gamma, &gamma);
    rtv_fe_add(&t, &t, &t);
    rtv_fe_add(&t, &t, &t);
    rtv_fe_add(&t, &t, &t);
    rtv_fe_sub(&u, &beta4, &r->x);
    rtv_fe_mul(&u, &alpha, &u);
    rtv_fe_sub(&r->y, &u, &t);
}

/* P + (x2, y2) for an affine point, "madd-2007-bl" (Bernstein-Lange EFD),
   7M + 4S, with the cases the formula leaves out: P infinity gives (x2, y2);
   P equal to (x2, y2) is a doubling; P equal to -(x2, y2) gives infinity.
     Z1Z1 = Z1^2, U2 = X2*Z1Z1, S2 = Y2*Z1*Z1Z1, H = U2-X1, HH = H^2,
     I = 4*HH, J = H*I, r = 2*(S2-Y1), V = X1*I,
     X3 = r^2 - J - 2*V, Y3 = r*(V-X3) - 2*Y1*J, Z3 = (Z1+H)^2 - Z1Z1 - HH.
   r may be p itself. */
static void rtv_jac_add_affine(rtv_jac *r, const rtv_jac *p, const rtv_aff *q) {
    rtv_fe z1z1, u2, s2, h, hh, i, j, rr, v, t;
    if (rtv_is_zero(&p->z)) {
        r->x = q->x;
        r->y = q->y;
        r->z = RTV_P_ONE;
        return;
    }
    rtv_fe_mul(&z1z1, &p->z, &p->z);
    rtv_fe_mul(&u2, &q->x, &z1z1);
    rtv_fe_mul(&t, &p->z, &z1z1);
    rtv_fe_mul(&s2, &q->y, &t);
    rtv_fe_sub(&h, &u2, &p->x);
    rtv_fe_sub(&rr, &s2, &p->y);
    if (rtv_is_zero(&h)) {
        if (rtv_is_zero(&rr)) {
            rtv_jac copy = *p;
            rtv_jac_double(r, &copy);
            return;
        }
        memset(r, 0, sizeof *r);
        return;
    }
    rtv_fe_add(&rr, &rr, &rr);
    rtv_fe_mul(&hh, &h, &h);
    rtv_fe_add(&i, &hh, &hh);
    rtv_fe_add(&i, &i, &i);
    rtv_fe_mul(&j, &h, &i);
    rtv_fe_mul(&v, &p->x, &i);
    rtv_fe_add(&t, &p->z, &h);
    rtv_fe_mul(&t, &t, &t);
    rtv_fe_sub(&t, &t, &z1z1);
    rtv_fe_sub(&r->z, &t, &hh);
    rtv_fe_mul(&t, &p->y, &j);
    rtv_fe_add(&t, &t, &t);
    rtv_fe_mul(&u2, &rr, &rr);
    rtv_fe_sub(&u2, &u2, &j);
    rtv_fe_sub(&u2, &u2, &v);
    rtv_fe_sub(&r->x, &u2, &v);
    rtv_fe_sub(&v, &v, &r->x);
    rtv_fe_mul(&v, &rr, &v);
    rtv_fe_sub(&r->y, &v, &t);
}

/* r = a^(2^k) (k squarings). */
static void rtv_fe_sqr_n(rtv_fe *r, const rtv_fe *a, int k) {
    *r = *a;
    while (k-- > 0) rtv_fe_mul(r, r, r);
}

/* 1/a mod p as a^(p-2), with an addition chain of 255 squarings and 12
   multiplications.  p - 2, in 32-bit words from the top:
   ffffffff 00000001 00000000 00000000 00000000 ffffffff ffffffff fffffffd;
   xk below stands for a^(2^k - 1), a run of k one bits. */
static void rtv_fe_inv(rtv_fe *r, const rtv_fe *a) {
    rtv_fe x2, x3, x6, x12, x15, x30, x32, t;
    rtv_fe_mul(&x2, a, a);
    rtv_fe_mul(&x2, &x2, a);
    rtv_fe_mul(&x3, &x2, &x2);
    rtv_fe_mul(&x3, &x3, a);
    rtv_fe_sqr_n(&t, &x3, 3);
    rtv_fe_mul(&x6, &t, &x3);
    rtv_fe_sqr_n(&t, &x6, 6);
    rtv_fe_mul(&x12, &t, &x6);
    rtv_fe_sqr_n(&t, &x12, 3);
    rtv_fe_mul(&x15, &t, &x3);
    rtv_fe_sqr_n(&t, &x15, 15);
    rtv_fe_mul(&x30, &t, &x15);
    rtv_fe_sqr_n(&t, &x30, 2);
    rtv_fe_mul(&x32, &t, &x2);
    rtv_fe_sqr_n(&t, &x32, 32);     /* ffffffff 00000001 */
    rtv_fe_mul(&t, &t, a);
    rtv_fe_sqr_n(&t, &t, 96);       /* three zero words */
    rtv_fe_sqr_n(&t, &t, 32);       /* ffffffff */
    rtv_fe_mul(&t, &t, &x32);
    rtv_fe_sqr_n(&t, &t, 32);       /* ffffffff */
    rtv_fe_mul(&t, &t, &x32);
    rtv_fe_sqr_n(&t, &t, 30);       /* fffffffd: thirty ones, then 0, 1 */
    rtv_fe_mul(&t, &t, &x30);
    rtv_fe_sqr_n(&t, &t, 2);
    rtv_fe_mul(r, &t, a);
}

/* P1 + P2 for Jacobian points that are neither infinity nor equal nor
   opposite, "add-2007-bl" (Bernstein-Lange EFD), 11M + 5S:
     Z1Z1 = Z1^2, Z2Z2 = Z2^2, U1 = X1*Z2Z2, U2 = X2*Z1Z1,
     S1 = Y1*Z2*Z2Z2, S2 = Y2*Z1*Z1Z1, H = U2-U1, I = (2*H)^2, J = H*I,
     r = 2*(S2-S1), V = U1*I, X3 = r^2 - J - 2*V,
     Y3 = r*(V-X3) - 2*S1*J, Z3 = ((Z1+Z2)^2 - Z1Z1 - Z2Z2)*H.
   Used only where those cases cannot occur (the key's comb table). */
static void rtv_jac_add_distinct(rtv_jac *r, const rtv_jac *p, const rtv_jac *q) {
    rtv_fe z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    rtv_fe_mul(&z1z1, &p->z, &p->z);
    rtv_fe_mul(&z2z2, &q->z, &q->z);
    rtv_fe_mul(&u1, &p->x, &z2z2);
    rtv_fe_mul(&u2, &q->x, &z1z1);
    rtv_fe_mul(&t, &q->z, &z2z2);
    rtv_fe_mul(&s1, &p->y, &t);
    rtv_fe_mul(&t, &p->z, &z1z1);
    rtv_fe_mul(&s2, &q->y, &t);
    rtv_fe_sub(&h, &u2, &u1);
    rtv_fe_add(&i, &h, &h);
    rtv_fe_mul(&i, &i, &i);
    rtv_fe_mul(&j, &h, &i);
    rtv_fe_sub(&rr, &s2, &s1);
    rtv_fe_add(&rr, &rr, &rr);
    rtv_fe_mul(&v, &u1, &i);
    rtv_fe_add(&t, &p->z, &q->z);
    rtv_fe_mul(&t, &t, &t);
    rtv_fe_sub(&t, &t, &z1z1);
    rtv_fe_sub(&t, &t, &z2z2);
    rtv_fe_mul(&r->z, &t, &h);
    rtv_fe_mul(&t, &rr, &rr);
    rtv_fe_sub(&t, &t, &j);
    rtv_fe_sub(&t, &t, &v);
    rtv_fe_sub(&r->x, &t, &v);
    rtv_fe_sub(&v, &v, &r->x);
    rtv_fe_mul(&v, &rr, &v);
    rtv_fe_mul(&t, &s1, &j);
    rtv_fe_add(&t, &t, &t);
    rtv_fe_sub(&r->y, &v, &t);
}

/* The affine forms of count (at most 16) points, none of them infinity, with
   one inversion (Montgomery's trick). */
static void rtv_batch_to_affine(rtv_aff *out, const rtv_jac *in, int count) {
    rtv_fe prefix[16], inv, zinv, zinv2, t;
    int i;
    prefix[0] = in[0].z;
    for (i = 1; i < count; i++) rtv_fe_mul(&prefix[i], &prefix[i - 1], &in[i].z);
    rtv_fe_inv(&inv, &prefix[count - 1]);
    for (i = count - 1; i >= 0; i--) {
        if (i > 0) {
            rtv_fe_mul(&zinv, &inv, &prefix[i - 1]);
            rtv_fe_mul(&inv, &inv, &in[i].z);
        } else {
            zinv = inv;
        }
        rtv_fe_mul(&zinv2, &zinv, &zinv);
        rtv_fe_mul(&out[i].x, &in[i].x, &zinv2);
        rtv_fe_mul(&t, &zinv2, &zinv);
        rtv_fe_mul(&out[i].y, &in[i].y, &t);
    }
}

/* Prepares the key for the point qx || qy (64 bytes).  1 when the point lies
   on the curve, else 0 (the key is then unusable).  A point of 64 bytes is
   never infinity, and P-256 has cofactor 1, so every point on the curve has
   order n: the order test needs no multiplication. */
static int rtv_key_prepare(rtv_key *key, const unsigned char *point) {
    rtv_fe x, y, lhs, rhs, t;
    rtv_jac jac[16];
    int i, k;
    rtv_from_bytes(&x, point);
    rtv_from_bytes(&y, point + 32);
    if (!rtv_less(&x, &RTV_P) || !rtv_less(&y, &RTV_P)) return 0;
    rtv_fe_to_mont(&x, &x);
    rtv_fe_to_mont(&y, &y);
    /* y^2 = x^3 - 3x + b */
    rtv_fe_mul(&lhs, &y, &y);
    rtv_fe_mul(&rhs, &x, &x);
    rtv_fe_mul(&rhs, &rhs, &x);
    rtv_fe_add(&t, &x, &x);
    rtv_fe_add(&t, &t, &x);
    rtv_fe_sub(&rhs, &rhs, &t);
    rtv_fe_add(&rhs, &rhs, &RTV_P_B);
    if (!rtv_equal(&lhs, &rhs)) return 0;
    /* Entries 1, 2, 4, 8: Q, 2^64 Q, 2^128 Q, 2^192 Q. */
    jac[1].x = x;
    jac[1].y = y;
    jac[1].z = RTV_P_ONE;
    for (i = 2; i < 16; i <<= 1) {
        jac[i] = jac[i >> 1];
        for (k = 0; k < 64; k++) rtv_jac_double(&jac[i], &jac[i]);
    }
    /* Entry i is entry i without its top bit plus the entry of that bit,
       all in Jacobian form, so that one inversion makes the whole table
       affine.  No sum meets infinity or a doubling: the multiples of Q
       summed are distinct and below n, which is prime. */
    for (i = 3; i < 16; i++) {
        int top = i >= 8 ? 8 : i >= 4 ? 4 : 2;
        if (i != top) rtv_jac_add_distinct(&jac[i], &jac[i - top], &jac[top]);
    }
    rtv_batch_to_affine(key->q_comb + 1, jac + 1, 15);
    return 1;
}
)VC";

// The C code after the table: multiplication, verification, SHA-256,
// Base64url and the clock.
inline constexpr char kVerifierCTail[] = R"VC(
/* u1*G + u2*Q for scalars below 2^256, as a comb over the four 64-bit
   quarters of each scalar: 64 doublings shared by both, one addition from
   the key's table of Q for every step, one from the constant table of G
   (two bits of each quarter of u1 at once) for every second step. */
static void rtv_joint_mult(rtv_jac *acc, const rtv_key *key, const rtv_fe *u1, const rtv_fe *u2) {
    int j;
    memset(acc, 0, sizeof *acc);
    for (j = 63; j >= 0; j--) {
        unsigned qi, gi;
        if (!rtv_is_zero(&acc->z)) rtv_jac_double(acc, acc);
        qi = (unsigned)((u2->v[0] >> j) & 1) | (unsigned)((u2->v[1] >> j) & 1) << 1
           | (unsigned)((u2->v[2] >> j) & 1) << 2 | (unsigned)((u2->v[3] >> j) & 1) << 3;
        if (qi) rtv_jac_add_affine(acc, acc, &key->q_comb[qi]);
        if ((j & 1) == 0) {
            gi = (unsigned)((u1->v[0] >> j) & 3) | (unsigned)((u1->v[1] >> j) & 3) << 2
               | (unsigned)((u1->v[2] >> j) & 3) << 4 | (unsigned)((u1->v[3] >> j) & 3) << 6;
            if (gi) rtv_jac_add_affine(acc, acc, &RTV_G_COMB[gi]);
        }
    }
}

/* 1 when the 32 big-endian bytes are a scalar in [1, n - 1]. */
static int rtv_scalar_in_range(const unsigned char *bytes) {
    rtv_fe a;
    rtv_from_bytes(&a, bytes);
    return !rtv_is_zero(&a) && rtv_less(&a, &RTV_N);
}

/* ECDSA P-256 verification of the raw signature r || s (64 bytes, both in
   [1, n - 1]) over a SHA-256 digest: 1 when it holds under the key, else 0.
   With e the digest as an integer, w = 1/s, u1 = e*w and u2 = r*w mod n, the
   signature holds when u1*G + u2*Q = (X, Y, Z) is not infinity and its
   affine x = X/Z^2 has x mod n = r.  Since r < n < p, the x in [0, p) with
   x mod n = r are r and r + n (when below p), so no inversion is needed:
   X = r*Z^2 or X = (r + n)*Z^2 in the field. */
static int rtv_verify_digest(const rtv_key *key, const unsigned char *digest, const unsigned char *signature) {
    rtv_fe r, s, e, w, u1, u2, t, z2, candidate;
    rtv_jac sum;
    uint64_t carry = 0;
    rtv_from_bytes(&r, signature);
    rtv_from_bytes(&s, signature + 32);
    if (rtv_is_zero(&r) || !rtv_less(&r, &RTV_N) || rtv_is_zero(&s) || !rtv_less(&s, &RTV_N)) return 0;
    rtv_from_bytes(&e, digest);
    if (!rtv_less(&e, &RTV_N)) {
        /* e < 2^256 < 2n */
        uint64_t borrow = 0;
        e.v[0] = rtv_sbb(e.v[0], RTV_N.v[0], &borrow);
        e.v[1] = rtv_sbb(e.v[1], RTV_N.v[1], &borrow);
        e.v[2] = rtv_sbb(e.v[2], RTV_N.v[2], &borrow);
        e.v[3] = rtv_sbb(e.v[3], RTV_N.v[3], &borrow);
    }
    /* s*R, raised to n - 2, is w*R; a Montgomery product with it takes R
       away again, so u1 and u2 come out as plain integers. */
    rtv_sc_mul(&t, &s, &RTV_N_RR);
    rtv_pow(&w, &t, &RTV_N_MINUS_2, 1);
    rtv_sc_mul(&u1, &e, &w);
    rtv_sc_mul(&u2, &r, &w);
    rtv_joint_mult(&sum, key, &u1, &u2);
    if (rtv_is_zero(&sum.z)) return 0;
    rtv_fe_mul(&z2, &sum.z, &sum.z);
    rtv_fe_to_mont(&t, &r);
    rtv_fe_mul(&candidate, &t, &z2);
    if (rtv_equal(&candidate, &sum.x)) return 1;
    t.v[0] = rtv_adc(r.v[0], RTV_N.v[0], &carry);
    t.v[1] = rtv_adc(r.v[1], RTV_N.v[1], &carry);
    t.v[2] = rtv_adc(r.v[2], RTV_N.v[2], &carry);
    t.v[3] = rtv_adc(r.v[3], RTV_N.v[3], &carry);
    if (carry || !rtv_less(&t, &RTV_P)) return 0;
    rtv_fe_to_mont(&t, &t);
    rtv_fe_mul(&candidate, &t, &z2);
    return rtv_equal(&candidate, &sum.x);
}

/* ---- SHA-256 (FIPS 180-4). */

static const uint32_t RTV_SHA256_K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

#define RTV_ROTR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static void rtv_sha256_block(uint32_t state[8], const unsigned char *block) {
    uint32_t w[64], a, b, c, d, e, f, g, h, t1, t2;
    int i;
    for (i = 0; i < 16; i++) {
        w[i] = (uint32_t)block[4 * i] << 24 | (uint32_t)block[4 * i + 1] << 16
             | (uint32_t)block[4 * i + 2] << 8 | (uint32_t)block[4 * i + 3];
    }
    for (i = 16; i < 64; i++) {
        uint32_t s0 = RTV_ROTR(w[i - 15], 7) ^ RTV_ROTR(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = RTV_ROTR(w[i - 2], 17) ^ RTV_ROTR(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    a = state[0]; b = state[1]; c = state[2]; d = state[3];
    e = state[4]; f = state[5]; g = state[6]; h = state[7];
    for (i = 0; i < 64; i++) {
        t1 = h + (RTV_ROTR(e, 6) ^ RTV_ROTR(e, 11) ^ RTV_ROTR(e, 25)) + ((e & f) ^ (~e & g)) + RTV_SHA256_K[i] + w[i];
        t2 = (RTV_ROTR(a, 2) ^ RTV_ROTR(a, 13) ^ RTV_ROTR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g; g = f; f = e; e = d + t1;
        d = c; c = b; b = a; a = t1 + t2;
    }
    state[0] += a; state[1] += b; state[2] += c; state[3] += d;
    state[4] += e; state[5] += f; state[6] += g; state[7] += h;
}

/* The SHA-256 digest of data (length bytes) into digest (32 bytes). */
static void rtv_sha256(const unsigned char *data, size_t length, unsigned char *digest) {
    uint32_t state[8] = { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19 };
    unsigned char last[128];
    size_t rest = length % 64, full = length - rest, padded;
    uint64_t bits = (uint64_t)length * 8;
    int i;
    for (size_t offset = 0; offset < full; offset += 64) rtv_sha256_block(state, data + offset);
    /* the remaining bytes, 0x80, zeros, and the length in bits */
    padded = rest < 56 ? 64 : 128;
    memset(last, 0, sizeof last);
    if (rest) memcpy(last, data + full, rest);
    last[rest] = 0x80;
    for (i = 0; i < 8; i++) last[padded - 1 - i] = (unsigned char)(bits >> (8 * i));
    rtv_sha256_block(state, last);
    if (padded == 128) rtv_sha256_block(state, last + 64);
    for (i = 0; i < 32; i++) digest[i] = (unsigned char)(state[i / 4] >> (24 - 8 * (i % 4)));
}

/* ---- Base64url. */

static inline int rtv_b64url_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

/* The bytes of text when it is an exact str made only of the 64 characters
   of the URL-safe alphabet and of a length that is not 1 more than a multiple
   of 4: what the interpreter's URL-safe decoder gives for the padded text
   (leftover bits of the last character ignored).  None for any other text,
   which the caller leaves to that decoder and its errors. */
static PyObject *rtv_b64url_decode_plain(PyObject *text) {
    Py_ssize_t length, size, i, o = 0;
    const unsigned char *s;
    unsigned char *out;
    PyObject *result;
    uint32_t group = 0;
    int count = 0;
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text)) Py_RETURN_NONE;
    length = PyUnicode_GET_LENGTH(text);
    s = PyUnicode_1BYTE_DATA(text);
    if (length % 4 == 1) Py_RETURN_NONE;
    for (i = 0; i < length; i++) {
        if (rtv_b64url_value(s[i]) < 0) Py_RETURN_NONE;
    }
    size = length / 4 * 3 + (length % 4 ? length % 4 - 1 : 0);
    result = PyBytes_FromStringAndSize(NULL, size);
    if (result == NULL) return NULL;
    out = (unsigned char *)PyBytes_AS_STRING(result);
    for (i = 0; i < length; i++) {
        group = group << 6 | (uint32_t)rtv_b64url_value(s[i]);
        if (++count == 4) {
            out[o++] = (unsigned char)(group >> 16);
            out[o++] = (unsigned char)(group >> 8);
            out[o++] = (unsigned char)group;
            group = 0;
            count = 0;
        }
    }
    if (count == 2) {
        out[o++] = (unsigned char)(group >> 4);
    } else if (count == 3) {
        out[o++] = (unsigned char)(group >> 10);
        out[o++] = (unsigned char)(group >> 2);
    }
    return result;
}

/* ---- The clock: whole seconds of the current time, read through a pointer
   that only C code can change.  On Linux the time comes from the system
   call itself, not from the C library, whose time functions a library
   preloaded into the process could replace. */

#if defined(__linux__) && defined(__x86_64__)
static long long rtv_system_now(void) {
    struct timespec now;
    long result;
    /* clock_gettime(CLOCK_REALTIME, &now): call 228, clock 0. */
    __asm__ volatile ("syscall" : "=a"(result) : "0"(228L), "D"(0L), "S"(&now) : "rcx", "r11", "memory");
    return result == 0 ? (long long)now.tv_sec : (long long)time(NULL);
}
#elif defined(__linux__) && defined(__aarch64__)
static long long rtv_system_now(void) {
    struct timespec now;
    register long number __asm__("x8") = 113;  /* clock_gettime */
    register long result __asm__("x0") = 0;    /* CLOCK_REALTIME */
    register long where __asm__("x1") = (long)&now;
    __asm__ volatile ("svc 0" : "+r"(result) : "r"(number), "r"(where) : "memory");
    return result == 0 ? (long long)now.tv_sec : (long long)time(NULL);
}
#else
static long long rtv_system_now(void) {
    return (long long)time(NULL);
}
#endif

static long long (*rtv_clock)(void) = rtv_system_now;

/* ---- The machine's identity, for licences bound to a machine: the first of
   these files that holds one (at least 16 letters and digits, not all
   zeros), lower-cased, without white space and dashes.  systemd and D-Bus
   write a random 128-bit identifier when a system is installed; the board's
   UUID (readable by root only on most systems) is the last resort. */
static const char *const rtv_machine_sources[] = {
    "/etc/machine-id", "/var/lib/dbus/machine-id", "/sys/class/dmi/id/product_uuid", NULL,
};

static size_t rtv_machine_identity(unsigned char *out, size_t room) {
    unsigned char raw[128];
    const char *const *source;
    for (source = rtv_machine_sources; *source != NULL; source++) {
        size_t length = 0, i;
        ssize_t got;
        int fd, usable = 1, zeros = 1;
        fd = open(*source, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        got = read(fd, raw, sizeof raw);
        close(fd);
        if (got <= 0 || (size_t)got == sizeof raw) continue;
        for (i = 0; i < (size_t)got && usable; i++) {
            unsigned char c = raw[i];
            if (c == ' ' || c == '-' || c == 9 || c == 10 || c == 13) continue;
            if (c >= 'A' && c <= 'Z') c = (unsigned char)(c - 'A' + 'a');
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) || length == room) {
                usable = 0;
                break;
            }
            if (c != '0') zeros = 0;
            out[length++] = c;
        }
        if (usable && length >= 16 && !zeros) return length;
    }
    return 0;
}

/* The first 80 bits of a digest as 16 letters of Crockford's Base32 (no I,
   L, O or U), in groups of four: "7K3Q-M2ZD-X0A9-TT5B". */
static void rtv_machine_code_text(const unsigned char *digest, char *out) {
    static const char letters[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    int i, o = 0;
    for (i = 0; i < 16; i++) {
        int bit = i * 5, value = 0, k;
        for (k = 0; k < 5; k++) {
            value = value << 1 | ((digest[(bit + k) / 8] >> (7 - (bit + k) % 8)) & 1);
        }
        if (i > 0 && i % 4 == 0) out[o++] = '-';
        out[o++] = letters[value];
    }
}
)VC";

}  // namespace brm::mod
