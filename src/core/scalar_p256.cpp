#include "core/scalar_p256.h"

#include "core/cpu_features.h"
#include "core/limb.h"
#include "core/modinv.h"
#include "core/mont_mulx.h"
#include "core/sha256.h"

namespace brm::core {
namespace {

// -n^-1 mod 2^64, the per-limb Montgomery factor, by Newton iteration
// (each step doubles the number of correct low bits of the inverse).
constexpr uint64_t compute_n0_inv() {
  uint64_t inv = 1;
  for (int i = 0; i < 7; ++i) inv *= 2 - kScalarN.w[0] * inv;
  return uint64_t{0} - inv;
}

constexpr uint64_t kN0Inv = compute_n0_inv();
static_assert(kN0Inv * kScalarN.w[0] == ~uint64_t{0}, "n0inv * n0 must be -1 mod 2^64");

// t*R^-1 mod n for t < n*R (t is clobbered). Textbook Montgomery reduction,
// one limb of t cleared per round: m = t[i] * (-n^-1) mod 2^64 makes
// t + m*n*2^(64i) divisible by 2^(64(i+1)).
CORE_INLINE void mont_reduce(uint64_t r[4], uint64_t t[8]) {
  // pending: the carry out of limb i + 3 left by round i - 1, owed to limb i + 4.
  Carry pending = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = t[i] * kN0Inv;
    // m*n as five limbs: low halves plus high halves shifted up one limb.
    uint64_t h0 = 0, h1 = 0, h2 = 0, h3 = 0;
    uint64_t l0 = mulw(m, kScalarN.w[0], h0);
    uint64_t l1 = mulw(m, kScalarN.w[1], h1);
    uint64_t l2 = mulw(m, kScalarN.w[2], h2);
    uint64_t l3 = mulw(m, kScalarN.w[3], h3);
    Carry c = addc(0, l1, h0, l1);
    c = addc(c, l2, h1, l2);
    c = addc(c, l3, h2, l3);
    h3 += c;  // no overflow: m*n < 2^320
    c = addc(0, t[i], l0, t[i]);  // becomes zero
    c = addc(c, t[i + 1], l1, t[i + 1]);
    c = addc(c, t[i + 2], l2, t[i + 2]);
    c = addc(c, t[i + 3], l3, t[i + 3]);
    c = addc(c, t[i + 4], h3, t[i + 4]);
    const Carry c2 = addc(0, t[i + 4], pending, t[i + 4]);
    pending = static_cast<Carry>(c + c2);
  }
  const uint64_t top = pending;
  // t[4..7] + top*2^256 < 2n: subtract n once if needed.
  uint64_t d[4] = {0, 0, 0, 0};
  Carry b = subb(0, t[4], kScalarN.w[0], d[0]);
  b = subb(b, t[5], kScalarN.w[1], d[1]);
  b = subb(b, t[6], kScalarN.w[2], d[2]);
  b = subb(b, t[7], kScalarN.w[3], d[3]);
  const uint64_t keep = ct_mask_from_bit(b & (top ^ 1));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r[i] = ct_select_u64(keep, t[i + 4], d[i]);
}

// Montgomery product and square; the assembly of mont_mulx.h on processors
// with BMI2 and ADX (cpu_features.h decides, once), else the code above.
CORE_INLINE void mont_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
#if CORE_MONT_MULX_ASM
  if (cpu_detail::g_use_mulx_adx) {
    mont_mulx::scalar_mul(r, a, b);
    return;
  }
#endif
  uint64_t t[8];
  mul_256x256(t, a, b);
  mont_reduce(r, t);
}

CORE_INLINE void mont_sqr(uint64_t r[4], const uint64_t a[4]) {
#if CORE_MONT_MULX_ASM
  if (cpu_detail::g_use_mulx_adx) {
    mont_mulx::scalar_sqr(r, a);
    return;
  }
#endif
  uint64_t t[8];
  sqr_256(t, a);
  mont_reduce(r, t);
}

// 2^e mod n, by doubling.
constexpr U256 compute_pow2(int e) {
  U256 x;
  x.w[0] = 1;
  for (int i = 0; i < e; ++i) {
    U256 d;
    const uint64_t carry = u256_add(x, x, x);
    const uint64_t borrow = u256_sub(d, x, kScalarN);
    if (carry || !borrow) x = d;
  }
  return x;
}

// R^2 = 2^512 mod n moves a plain value into Montgomery form; R^3 turns the
// plain inverse of a Montgomery-form value back into Montgomery form.
constexpr U256 kR2 = compute_pow2(512);
constexpr U256 kR3 = compute_pow2(768);

// (a + b) mod n for a, b < n.
U256 add_mod_n(const U256& a, const U256& b) {
  U256 s;
  const uint64_t carry = u256_add(s, a, b);
  U256 d;
  const uint64_t borrow = u256_sub(d, s, kScalarN);
  return u256_select(ct_mask_from_bit(borrow & (carry ^ 1)), s, d);
}

}  // namespace

ScalarP256::~ScalarP256() { secure_wipe(v, sizeof v); }

ScalarP256 scalar_from_u256(const U256& a) {
  U256 reduced = u256_reduce_once(a, kScalarN);
  ScalarP256 r;
  mont_mul(r.v, reduced.w, kR2.w);
  secure_wipe(&reduced, sizeof reduced);
  return r;
}

ScalarP256 scalar_from_bytes(const uint8_t in[32]) {
  U256 a = u256_from_be(in);
  ScalarP256 r = scalar_from_u256(a);
  secure_wipe(&a, sizeof a);
  return r;
}

U256 scalar_to_u256(const ScalarP256& a) {
  uint64_t t[8] = {a.v[0], a.v[1], a.v[2], a.v[3], 0, 0, 0, 0};
  U256 r;
  mont_reduce(r.w, t);
  secure_wipe(t, sizeof t);
  return r;
}

void scalar_to_bytes(const ScalarP256& a, uint8_t out[32]) {
  U256 plain = scalar_to_u256(a);
  u256_to_be(plain, out);
  secure_wipe(&plain, sizeof plain);
}

U256 scalar_reduce_be_bytes(const uint8_t* in, size_t len) {
  // Horner's rule over 32-byte chunks, most significant first:
  //   acc <- acc*2^256 + chunk (mod n).
  // On plain (non-Montgomery) values, mont_mul(acc, R^2) = acc*R = acc*2^256.
  // The first chunk takes the len % 32 leading bytes, zero-padded on the left.
  U256 acc;
  size_t pos = 0;
  size_t first = len % 32;
  if (first == 0 && len > 0) first = 32;
  size_t chunk_len = first;
  while (pos < len) {
    uint8_t chunk[32] = {0};
    for (size_t i = 0; i < chunk_len; ++i) chunk[32 - chunk_len + i] = in[pos + i];
    pos += chunk_len;
    chunk_len = 32;
    U256 c = u256_reduce_once(u256_from_be(chunk), kScalarN);
    U256 shifted;
    mont_mul(shifted.w, acc.w, kR2.w);
    acc = add_mod_n(shifted, c);
    secure_wipe(chunk, sizeof chunk);
    secure_wipe(&c, sizeof c);
  }
  return acc;
}

ScalarP256 operator*(const ScalarP256& a, const ScalarP256& b) {
  ScalarP256 r;
  mont_mul(r.v, a.v, b.v);
  return r;
}

ScalarP256 scalar_sqr(const ScalarP256& a) {
  ScalarP256 r;
  mont_sqr(r.v, a.v);
  return r;
}

ScalarP256 operator+(const ScalarP256& a, const ScalarP256& b) {
  // Montgomery form is linear: (aR + bR) mod n = (a + b)R mod n.
  U256 x, y;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    x.w[i] = a.v[i];
    y.w[i] = b.v[i];
  }
  const U256 s = add_mod_n(x, y);
  ScalarP256 r;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.v[i] = s.w[i];
  return r;
}

ScalarP256 operator-(const ScalarP256& a, const ScalarP256& b) {
  U256 x, y, d;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    x.w[i] = a.v[i];
    y.w[i] = b.v[i];
  }
  const uint64_t borrow = u256_sub(d, x, y);
  // On a borrow the difference wrapped around 2^256: add n back.
  U256 n_masked;
  const uint64_t mask = ct_barrier(ct_mask_from_bit(borrow));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) n_masked.w[i] = kScalarN.w[i] & mask;
  u256_add(d, d, n_masked);
  ScalarP256 r;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.v[i] = d.w[i];
  return r;
}

ScalarP256 scalar_inv(const ScalarP256& a) {
  // a holds x*R. Its plain inverse is x^-1 * R^-1; one Montgomery product
  // with R^3 makes that x^-1 * R, the Montgomery form of x^-1.
  U256 plain_inv = modinv_n(U256{{a.v[0], a.v[1], a.v[2], a.v[3]}});
  ScalarP256 r;
  mont_mul(r.v, plain_inv.w, kR3.w);
  secure_wipe(&plain_inv, sizeof plain_inv);
  return r;
}

U256 scalar_inv_vartime(const U256& a) {
  // Zero (or n) has no inverse; it maps to zero, like scalar_inv.
  return modinv_n_vartime(u256_reduce_once(a, kScalarN));
}

ScalarP256 scalar_select(uint64_t mask, const ScalarP256& a, const ScalarP256& b) {
  ScalarP256 r;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.v[i] = ct_select_u64(mask, a.v[i], b.v[i]);
  return r;
}

uint64_t scalar_is_zero_mask(const ScalarP256& a) { return ct_mask_zero(a.v[0] | a.v[1] | a.v[2] | a.v[3]); }

}  // namespace brm::core
