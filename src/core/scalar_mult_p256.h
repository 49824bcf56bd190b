#pragma once
// Scalar multiplication on P-256.
//
// Scalars arrive as plain 256-bit integers (U256). Since G and every other
// finite point have order n, k*P = (k mod n)*P; point_mult accepts any
// 256-bit k, base_mult wants k already reduced below n.

#include "core/point_jacobian_p256.h"
#include "core/point_p256.h"
#include "core/u256.h"

namespace brm::core {

// One signed window digit of a Booth-recoded scalar: the value is
// (negative ? -magnitude : magnitude), magnitude in [0, 2^(w-1)].
struct BoothDigit {
  uint64_t magnitude;
  uint64_t negative;  // 0 or 1
};

// Digit i of k for windows of w bits (w <= 16). Window i reads bits
// [w*i - 1, w*i + w - 1] of k (bit -1 is 0): digit = v + c - 2^w * top, where
// v is the w-bit window value, c the bit just below the window (the carry
// from the window underneath) and top the window's highest bit. The digits
// sum to k: sum_i digit_i * 2^(w*i) = k, as long as the highest window's top
// bit is zero. Constant time in k (i and w are public).
BoothDigit booth_digit(const U256& k, int i, int w);

// k*G for k < n, constant time in k; infinity when k = 0.
JacobianP256 base_mult(const U256& k);

// k*P, constant time in k and P. P must be on the curve.
PointP256 point_mult(const U256& k, const AffinePointP256& p);

// u1*G + u2*Q for public u1, u2 and Q (Q on the curve). Variable time.
JacobianP256 double_base_mult_vartime(const U256& u1, const U256& u2, const AffinePointP256& q);

}  // namespace brm::core
