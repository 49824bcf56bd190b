#pragma once
// A deliberately simple reference for the tests: modular arithmetic on
// 256-bit values held as eight 32-bit words, by schoolbook bit-serial
// algorithms, and textbook affine point arithmetic on top of it. It shares no
// code or representation with the library (no Montgomery form, no 64-bit
// limbs, no special reduction), so agreement between the two is meaningful.
// It is slow and branches freely; it only ever sees test data.

#include <array>
#include <cstdint>

#include "test_util.h"

namespace brm::core::test {

struct Ref {
  std::array<uint32_t, 8> w{};  // least significant word first
  bool operator==(const Ref&) const = default;
};

inline Ref ref_from_bytes(const Bytes32& b) {
  Ref r;
  for (int i = 0; i < 32; ++i) r.w[(31 - i) / 4] |= uint32_t{b[i]} << (8 * ((31 - i) % 4));
  return r;
}

inline Bytes32 ref_to_bytes(const Ref& a) {
  Bytes32 b{};
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(a.w[(31 - i) / 4] >> (8 * ((31 - i) % 4)));
  return b;
}

inline Ref ref_hex(const char* hex) { return ref_from_bytes(b32(hex)); }
inline Ref ref_small(uint32_t v) {
  Ref r;
  r.w[0] = v;
  return r;
}

inline int ref_cmp(const Ref& a, const Ref& b) {
  for (int i = 7; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i] ? -1 : 1;
  }
  return 0;
}

inline bool ref_is_zero(const Ref& a) { return a == Ref{}; }
inline bool ref_bit(const Ref& a, int i) { return (a.w[i / 32] >> (i % 32)) & 1; }

inline uint32_t ref_add_raw(Ref& r, const Ref& a, const Ref& b) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const uint64_t s = uint64_t{a.w[i]} + b.w[i] + carry;
    r.w[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
  return static_cast<uint32_t>(carry);
}

inline uint32_t ref_sub_raw(Ref& r, const Ref& a, const Ref& b) {
  int64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    int64_t d = int64_t{a.w[i]} - b.w[i] - borrow;
    borrow = d < 0 ? 1 : 0;
    if (d < 0) d += int64_t{1} << 32;
    r.w[i] = static_cast<uint32_t>(d);
  }
  return static_cast<uint32_t>(borrow);
}

// a mod m for any 256-bit a (m > 2^255, so at most one subtraction).
inline Ref ref_mod(Ref a, const Ref& m) {
  while (ref_cmp(a, m) >= 0) ref_sub_raw(a, a, m);
  return a;
}

inline Ref ref_add_mod(const Ref& a, const Ref& b, const Ref& m) {
  Ref r;
  const uint32_t carry = ref_add_raw(r, a, b);
  if (carry || ref_cmp(r, m) >= 0) ref_sub_raw(r, r, m);
  return r;
}

inline Ref ref_sub_mod(const Ref& a, const Ref& b, const Ref& m) {
  Ref r;
  if (ref_sub_raw(r, a, b)) ref_add_raw(r, r, m);
  return r;
}

// Double-and-add over the bits of b, most significant first.
inline Ref ref_mul_mod(const Ref& a, const Ref& b, const Ref& m) {
  Ref r;
  for (int i = 255; i >= 0; --i) {
    r = ref_add_mod(r, r, m);
    if (ref_bit(b, i)) r = ref_add_mod(r, a, m);
  }
  return r;
}

// Halves x modulo an odd m: x/2 if x is even, else (x + m)/2.
inline Ref ref_half_mod(const Ref& x, const Ref& m) {
  Ref t = x;
  uint32_t carry = 0;
  if (t.w[0] & 1) carry = ref_add_raw(t, t, m);
  for (int i = 0; i < 8; ++i) {
    const uint32_t next = i + 1 < 8 ? t.w[i + 1] : carry;
    t.w[i] = (t.w[i] >> 1) | (next << 31);
  }
  return t;
}

// Inverse modulo an odd prime m by the binary extended Euclidean algorithm.
// a must be nonzero and reduced.
inline Ref ref_inv_mod(const Ref& a, const Ref& m) {
  Ref u = a, v = m, x1 = ref_small(1), x2;
  const Ref one = ref_small(1);
  while (!(u == one) && !(v == one)) {
    while (!(u.w[0] & 1)) {
      Ref h;
      for (int i = 0; i < 8; ++i) h.w[i] = (u.w[i] >> 1) | (i + 1 < 8 ? u.w[i + 1] << 31 : 0);
      u = h;
      x1 = ref_half_mod(x1, m);
    }
    while (!(v.w[0] & 1)) {
      Ref h;
      for (int i = 0; i < 8; ++i) h.w[i] = (v.w[i] >> 1) | (i + 1 < 8 ? v.w[i + 1] << 31 : 0);
      v = h;
      x2 = ref_half_mod(x2, m);
    }
    if (ref_cmp(u, v) >= 0) {
      ref_sub_raw(u, u, v);
      x1 = ref_sub_mod(x1, x2, m);
    } else {
      ref_sub_raw(v, v, u);
      x2 = ref_sub_mod(x2, x1, m);
    }
  }
  return u == one ? x1 : x2;
}

inline const Ref& ref_p() {
  static const Ref p = ref_hex(kHexP);
  return p;
}
inline const Ref& ref_n() {
  static const Ref n = ref_hex(kHexN);
  return n;
}

// Affine points; inf marks the point at infinity.
struct RefPoint {
  bool inf = true;
  Ref x, y;
  bool operator==(const RefPoint&) const = default;
};

inline RefPoint ref_g() { return RefPoint{false, ref_hex(kHexGx), ref_hex(kHexGy)}; }

// Textbook chord-and-tangent addition with a = -3.
inline RefPoint ref_point_add(const RefPoint& p1, const RefPoint& p2) {
  const Ref& p = ref_p();
  if (p1.inf) return p2;
  if (p2.inf) return p1;
  if (p1.x == p2.x && ref_is_zero(ref_add_mod(p1.y, p2.y, p))) return RefPoint{};
  Ref lambda;
  if (p1 == p2) {
    const Ref x2 = ref_mul_mod(p1.x, p1.x, p);
    Ref num = ref_add_mod(ref_add_mod(x2, x2, p), x2, p);
    num = ref_sub_mod(num, ref_small(3), p);
    lambda = ref_mul_mod(num, ref_inv_mod(ref_add_mod(p1.y, p1.y, p), p), p);
  } else {
    lambda = ref_mul_mod(ref_sub_mod(p2.y, p1.y, p), ref_inv_mod(ref_sub_mod(p2.x, p1.x, p), p), p);
  }
  RefPoint r{false, {}, {}};
  r.x = ref_sub_mod(ref_sub_mod(ref_mul_mod(lambda, lambda, p), p1.x, p), p2.x, p);
  r.y = ref_sub_mod(ref_mul_mod(lambda, ref_sub_mod(p1.x, r.x, p), p), p1.y, p);
  return r;
}

// Double-and-add, least significant bit first, no reduction of k.
inline RefPoint ref_point_mul(const Ref& k, const RefPoint& pt) {
  RefPoint result, addend = pt;
  for (int i = 0; i < 256; ++i) {
    if (ref_bit(k, i)) result = ref_point_add(result, addend);
    addend = ref_point_add(addend, addend);
  }
  return result;
}

}  // namespace brm::core::test
