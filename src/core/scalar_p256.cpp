#include "core/scalar_p256.h"

#include "core/limb.h"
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

CORE_INLINE void mont_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[8];
  mul_256x256(t, a, b);
  mont_reduce(r, t);
}

CORE_INLINE void mont_sqr(uint64_t r[4], const uint64_t a[4]) {
  uint64_t t[8];
  sqr_256(t, a);
  mont_reduce(r, t);
}

// r = a^(2^count): count successive squarings.
void mont_sqr_n(uint64_t r[4], const uint64_t a[4], int count) {
  uint64_t x[4] = {a[0], a[1], a[2], a[3]};
  for (int i = 0; i < count; ++i) mont_sqr(x, x);
  for (int i = 0; i < 4; ++i) r[i] = x[i];
  secure_wipe(x, sizeof x);
}

// 2^512 mod n.
constexpr U256 compute_r2() {
  U256 x;
  x.w[0] = 1;
  for (int i = 0; i < 512; ++i) {
    U256 d;
    const uint64_t carry = u256_add(x, x, x);
    const uint64_t borrow = u256_sub(d, x, kScalarN);
    if (carry || !borrow) x = d;
  }
  return x;
}

constexpr U256 kR2 = compute_r2();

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
  uint64_t t[8];
  sqr_256(t, a.v);
  ScalarP256 r;
  mont_reduce(r.v, t);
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
  // a^(n-2), n - 2 = FFFFFFFF 00000000 FFFFFFFF FFFFFFFF | BCE6FAAD A7179E84 F3B9CAC2 FC63254F.
  // The top half is runs of ones and zeros, done with an addition chain
  // (xN = a^(2^N - 1)); the irregular low half is scanned with 4-bit windows
  // over a table of odd powers. The exponent is a public constant, so the
  // branches on its bits are the same for every input: constant time in a.
  struct Work {
    uint64_t odd[8][4];  // a^1, a^3, ..., a^15
    uint64_t x2[4], x4[4], x8[4], x16[4], x32[4], t[4];
  } w;
  const uint64_t* x = a.v;
  uint64_t a2[4];
  mont_sqr(a2, x);
  for (int l = 0; l < 4; ++l) w.odd[0][l] = x[l];
  for (int j = 1; j < 8; ++j) mont_mul(w.odd[j], w.odd[j - 1], a2);
  mont_mul(w.x2, a2, x);  // a^3
  mont_sqr_n(w.x4, w.x2, 2);
  mont_mul(w.x4, w.x4, w.x2);
  mont_sqr_n(w.x8, w.x4, 4);
  mont_mul(w.x8, w.x8, w.x4);
  mont_sqr_n(w.x16, w.x8, 8);
  mont_mul(w.x16, w.x16, w.x8);
  mont_sqr_n(w.x32, w.x16, 16);
  mont_mul(w.x32, w.x32, w.x16);

  // Top half: FFFFFFFF (x32), then 00000000 FFFFFFFF, then FFFFFFFF.
  mont_sqr_n(w.t, w.x32, 64);
  mont_mul(w.t, w.t, w.x32);
  mont_sqr_n(w.t, w.t, 32);
  mont_mul(w.t, w.t, w.x32);

  // Low 128 bits: sliding 4-bit windows that end in a one bit.
  constexpr uint64_t kLow[2] = {kScalarN.w[0] - 2, kScalarN.w[1]};
  int bit = 127;
  while (bit >= 0) {
    if (((kLow[bit / 64] >> (bit % 64)) & 1) == 0) {
      mont_sqr(w.t, w.t);
      --bit;
      continue;
    }
    // Window [bit - len + 1, bit], at most 4 bits, ending in a one.
    int len = bit + 1 < 4 ? bit + 1 : 4;
    while (((kLow[(bit - len + 1) / 64] >> ((bit - len + 1) % 64)) & 1) == 0) --len;
    int value = 0;
    for (int b = bit; b > bit - len; --b) value = (value << 1) | static_cast<int>((kLow[b / 64] >> (b % 64)) & 1);
    mont_sqr_n(w.t, w.t, len);
    mont_mul(w.t, w.t, w.odd[value >> 1]);
    bit -= len;
  }
  ScalarP256 r;
  for (int l = 0; l < 4; ++l) r.v[l] = w.t[l];
  secure_wipe(&w, sizeof w);
  secure_wipe(a2, sizeof a2);
  return r;
}

namespace {

void shift_right_1(U256& a) {
  a.w[0] = (a.w[0] >> 1) | (a.w[1] << 63);
  a.w[1] = (a.w[1] >> 1) | (a.w[2] << 63);
  a.w[2] = (a.w[2] >> 1) | (a.w[3] << 63);
  a.w[3] >>= 1;
}

// x/2 mod n for x < n: x/2 if x is even, else (x + n)/2 (n is odd).
void half_mod_n(U256& x) {
  if ((x.w[0] & 1) == 0) {
    shift_right_1(x);
    return;
  }
  const uint64_t carry = u256_add(x, x, kScalarN);
  shift_right_1(x);
  x.w[3] |= carry << 63;
}

// x - y mod n for x, y < n.
U256 sub_mod_n(const U256& x, const U256& y) {
  U256 d;
  if (u256_sub(d, x, y)) u256_add(d, d, kScalarN);
  return d;
}

}  // namespace

U256 scalar_inv_vartime(const U256& a) {
  // Invariants: x1 * a = u and x2 * a = v (mod n), gcd(u, v) = 1.
  // Zero (or n) has no inverse; it maps to zero, like scalar_inv.
  U256 u = u256_reduce_once(a, kScalarN);
  if (u256_is_zero_vartime(u)) return U256{};
  U256 v = kScalarN, x1{{1, 0, 0, 0}}, x2;
  const U256 one{{1, 0, 0, 0}};
  while (!u256_equal_vartime(u, one) && !u256_equal_vartime(v, one)) {
    while ((u.w[0] & 1) == 0) {
      shift_right_1(u);
      half_mod_n(x1);
    }
    while ((v.w[0] & 1) == 0) {
      shift_right_1(v);
      half_mod_n(x2);
    }
    if (!u256_less_than_vartime(u, v)) {
      u256_sub(u, u, v);
      x1 = sub_mod_n(x1, x2);
    } else {
      u256_sub(v, v, u);
      x2 = sub_mod_n(x2, x1);
    }
  }
  return u256_equal_vartime(u, one) ? x1 : x2;
}

ScalarP256 scalar_select(uint64_t mask, const ScalarP256& a, const ScalarP256& b) {
  ScalarP256 r;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.v[i] = ct_select_u64(mask, a.v[i], b.v[i]);
  return r;
}

uint64_t scalar_is_zero_mask(const ScalarP256& a) { return ct_mask_zero(a.v[0] | a.v[1] | a.v[2] | a.v[3]); }

}  // namespace brm::core
