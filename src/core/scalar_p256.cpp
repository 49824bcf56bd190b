#include "core/scalar_p256.h"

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
// one limb of t cleared per round.
void mont_reduce(uint64_t r[4], uint64_t t[8]) {
  uint64_t top = 0;
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const uint64_t m = t[i] * kN0Inv;
    u128 x = u128{m} * kScalarN.w[0] + t[i];  // low limb is zero by choice of m
    x = u128{m} * kScalarN.w[1] + t[i + 1] + static_cast<uint64_t>(x >> 64);
    t[i + 1] = static_cast<uint64_t>(x);
    x = u128{m} * kScalarN.w[2] + t[i + 2] + static_cast<uint64_t>(x >> 64);
    t[i + 2] = static_cast<uint64_t>(x);
    x = u128{m} * kScalarN.w[3] + t[i + 3] + static_cast<uint64_t>(x >> 64);
    t[i + 3] = static_cast<uint64_t>(x);
    x = u128{t[i + 4]} + static_cast<uint64_t>(x >> 64) + top;
    t[i + 4] = static_cast<uint64_t>(x);
    top = static_cast<uint64_t>(x >> 64);
  }
  // t[4..7] + top*2^256 < 2n: subtract n once if needed.
  uint64_t d[4];
  uint64_t borrow = 0;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const u128 x = u128{t[i + 4]} - kScalarN.w[i] - borrow;
    d[i] = static_cast<uint64_t>(x);
    borrow = static_cast<uint64_t>(x >> 64) & 1;
  }
  const uint64_t keep = ct_mask_from_bit(borrow & (top ^ 1));
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r[i] = ct_select_u64(keep, t[i + 4], d[i]);
}

void mont_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4]) {
  uint64_t t[8];
  mul_256x256(t, a, b);
  mont_reduce(r, t);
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
  // Fixed 4-bit windows over the public exponent n - 2: table[i] = a^i, then
  // for each nibble from the top, four squarings and one multiplication.
  // The exponent is a constant, so branching on its nibbles leaks nothing
  // about a; the sequence of operations is the same for every input.
  constexpr U256 kExp = {{kScalarN.w[0] - 2, kScalarN.w[1], kScalarN.w[2], kScalarN.w[3]}};
  ScalarP256 table[16];
  table[0] = scalar_from_u256(U256{{1, 0, 0, 0}});
  table[1] = a;
  for (int i = 2; i < 16; ++i) table[i] = table[i - 1] * a;
  ScalarP256 r = table[0];
  for (int i = 63; i >= 0; --i) {
    if (i != 63) {
      #pragma GCC unroll 4
      for (int j = 0; j < 4; ++j) r = scalar_sqr(r);
    }
    const uint64_t nibble = u256_bits(kExp, 4 * i, 4);
    if (nibble != 0) r = r * table[nibble];
  }
  return r;
}

ScalarP256 scalar_select(uint64_t mask, const ScalarP256& a, const ScalarP256& b) {
  ScalarP256 r;
  #pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) r.v[i] = ct_select_u64(mask, a.v[i], b.v[i]);
  return r;
}

uint64_t scalar_is_zero_mask(const ScalarP256& a) { return ct_mask_zero(a.v[0] | a.v[1] | a.v[2] | a.v[3]); }

}  // namespace brm::core
