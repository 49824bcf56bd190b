// The public P-256 entry points: byte-level wrappers over the field, scalar
// and point types.

#include "core/p256.h"

#include <cstring>

#include "core/check.h"
#include "core/ct.h"
#include "core/fe_p256.h"
#include "core/point_p256.h"
#include "core/scalar_mult_p256.h"
#include "core/scalar_p256.h"
#include "core/wipe.h"

namespace brm::core {

const uint8_t kP256P[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const uint8_t kP256N[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
const uint8_t kP256B[32] = {0x5A, 0xC6, 0x35, 0xD8, 0xAA, 0x3A, 0x93, 0xE7, 0xB3, 0xEB, 0xBD, 0x55, 0x76, 0x98, 0x86, 0xBC,
                            0x65, 0x1D, 0x06, 0xB0, 0xCC, 0x53, 0xB0, 0xF6, 0x3B, 0xCE, 0x3C, 0x3E, 0x27, 0xD2, 0x60, 0x4B};
const uint8_t kP256Gx[32] = {0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
                             0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96};
const uint8_t kP256Gy[32] = {0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
                             0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

namespace {

// Writes the affine coordinates of p, or zeros and kInfinity when p is the
// point at infinity. Whether the result is infinity is part of the returned
// status, so it is declassified here. The two point forms differ only in
// their infinity test and their conversion to affine.
uint64_t is_infinity_mask(const PointP256& p) { return point_is_infinity_mask(p); }
// The Jacobian overloads handle the results of base_mult and double_base_mult_vartime, and the
// PointP256 overloads handle point_mult. Overload resolution inside write_affine picks the pair
// that matches its Point type.
uint64_t is_infinity_mask(const JacobianP256& p) { return jacobian_is_infinity_mask(p); }
AffinePointP256 to_affine(const PointP256& p) { return point_to_affine(p); }
AffinePointP256 to_affine(const JacobianP256& p) { return jacobian_to_affine(p); }

template <class Point>
Status write_affine(const Point& p, uint8_t out_x[32], uint8_t out_y[32]) {
  // Declassifying here leaks only whether the result is infinity, and the returned status reports
  // that anyway.
  const bool infinity = ct_declassify(is_infinity_mask(p));
  if (infinity) {
    std::memset(out_x, 0, 32);
    std::memset(out_y, 0, 32);
    return Status::kInfinity;
  }
  // The affine coordinates derive from a secret scalar, so ScopedWipe clears them on scope exit,
  // after both coordinates have been serialised.
  AffinePointP256 a = to_affine(p);
  ScopedWipe wipe_a(a);
  fe_to_bytes(a.x, out_x);
  fe_to_bytes(a.y, out_y);
  return Status::kOk;
}

}  // namespace

// Parses the bytes big-endian and compares them with the field modulus. True means the bytes are a
// canonical field element.
bool p256_less_than_p_vartime(const uint8_t v[32]) { return u256_less_than_vartime(u256_from_be(v), fe_detail::kP); }

bool p256_less_than_n_vartime(const uint8_t v[32]) { return u256_less_than_vartime(u256_from_be(v), kScalarN); }

bool p256_is_on_curve_vartime(const uint8_t x[32], const uint8_t y[32]) {
  // The range check comes first because fe_from_bytes reduces values of p or more. Without it, a
  // non-canonical encoding of an on-curve x or y would pass the curve equation.
  if (!p256_less_than_p_vartime(x) || !p256_less_than_p_vartime(y)) return false;
  return affine_is_on_curve_vartime(AffinePointP256{fe_from_bytes(x), fe_from_bytes(y)});
}

Status p256_affine_add_vartime(const uint8_t x1b[32], const uint8_t y1b[32], const uint8_t x2b[32], const uint8_t y2b[32],
                               uint8_t x3b[32], uint8_t y3b[32]) {
  // Outputs are written last (or zeroed on failure), so they may alias inputs.
  auto fail = [&](Status status) {
    std::memset(x3b, 0, 32);
    std::memset(y3b, 0, 32);
    return status;
  };
  // This rejects non-canonical coordinates for the same reason, before fe_from_bytes could
  // silently reduce them.
  if (!p256_less_than_p_vartime(x1b) || !p256_less_than_p_vartime(y1b) || !p256_less_than_p_vartime(x2b) ||
      !p256_less_than_p_vartime(y2b)) {
    return fail(Status::kInvalid);
  }
  const FeP256 x1 = fe_from_bytes(x1b), y1 = fe_from_bytes(y1b);
  const FeP256 x2 = fe_from_bytes(x2b), y2 = fe_from_bytes(y2b);
  const bool same_x = fe_equal_vartime(x1, x2);
  // Example: P and -P share x, and y1 + y2 is 0 mod p, so the sum is infinity. This test also
  // catches doubling a point with y1 == y2 == 0, so the tangent branch never inverts zero.
  if (same_x && fe_is_zero_vartime(y1 + y2)) return fail(Status::kInfinity);
  FeP256 lambda;
  if (same_x && fe_equal_vartime(y1, y2)) {
    // Tangent: (3 x1^2 + a) / (2 y1) with a = -3. y1 != 0, else y1 + y2 == 0 above.
    const FeP256 three = kFeOne + kFeOne + kFeOne;
    const FeP256 x1sq = fe_sqr(x1);
    lambda = (x1sq + x1sq + x1sq - three) * fe_inv(y1 + y1);
  } else if (same_x) {
    return fail(Status::kNotInvertible);
  } else {
    lambda = (y2 - y1) * fe_inv(x2 - x1);
  }
  // The formula x3 = lambda^2 - x1 - x2 holds because the curve equation has no x^2 term.
  const FeP256 x3 = fe_sqr(lambda) - x1 - x2;
  const FeP256 y3 = lambda * (x1 - x3) - y1;
  fe_to_bytes(x3, x3b);
  fe_to_bytes(y3, y3b);
  return Status::kOk;
}

Status p256_scalar_base_mult(const uint8_t k[32], uint8_t out_x[32], uint8_t out_y[32]) {
  // This subtracts n at most once, in constant time. Per the header, that fully reduces any
  // 256-bit k mod n.
  U256 scalar = u256_reduce_once(u256_from_be(k), kScalarN);
  // The scalar is cleared on every return path, including the kInfinity one.
  ScopedWipe wipe_scalar(scalar);
  JacobianP256 r = base_mult(scalar);
  ScopedWipe wipe_r(r);
  return write_affine(r, out_x, out_y);
}

Status p256_scalar_mult(const uint8_t k[32], const uint8_t px[32], const uint8_t py[32], uint8_t out_x[32],
                        uint8_t out_y[32]) {
  // Checking membership is the caller's job; this assertion re-checks it with the public-data
  // predicate.
  CORE_DCHECK(p256_is_on_curve_vartime(px, py));
  U256 scalar = u256_reduce_once(u256_from_be(k), kScalarN);
  ScopedWipe wipe_scalar(scalar);
  PointP256 r = point_mult(scalar, AffinePointP256{fe_from_bytes(px), fe_from_bytes(py)});
  ScopedWipe wipe_r(r);
  return write_affine(r, out_x, out_y);
}

Status p256_double_scalar_mult_vartime(const uint8_t u1[32], const uint8_t u2[32], const uint8_t qx[32],
                                       const uint8_t qy[32], uint8_t out_x[32], uint8_t out_y[32]) {
  CORE_DCHECK(p256_is_on_curve_vartime(qx, qy));
  // The scalars go in unreduced and nothing is wiped, since every input here is public.
  const JacobianP256 r = double_base_mult_vartime(u256_from_be(u1), u256_from_be(u2),
                                                  AffinePointP256{fe_from_bytes(qx), fe_from_bytes(qy)});
  return write_affine(r, out_x, out_y);
}

Status p256_field_inv(const uint8_t v[32], uint8_t out[32]) {
  FeP256 a = fe_from_bytes(v);
  ScopedWipe wipe_a(a);
  // Zero has no inverse. A v equal to p also becomes zero after fe_from_bytes reduces it.
  // Declassifying is fine because the status reveals the outcome.
  const bool zero = ct_declassify(fe_is_zero_mask(a));
  if (zero) {
    std::memset(out, 0, 32);
    return Status::kNotInvertible;
  }
  FeP256 inv = fe_inv(a);
  ScopedWipe wipe_inv(inv);
  fe_to_bytes(inv, out);
  return Status::kOk;
}

Status p256_scalar_inv(const uint8_t v[32], uint8_t out[32]) {
  const ScalarP256 a = scalar_from_bytes(v);
  // Zero has no inverse mod n, so this case returns kNotInvertible with the output zeroed. The
  // branch is public for the same reason as in the field case.
  const bool zero = ct_declassify(scalar_is_zero_mask(a));
  if (zero) {
    std::memset(out, 0, 32);
    return Status::kNotInvertible;
  }
  // Only a nonzero scalar reaches this line, so scalar_inv always has an inverse to return.
  scalar_to_bytes(scalar_inv(a), out);
  return Status::kOk;
}

}  // namespace brm::core
