#include "core/point_jacobian_p256.h"

#include "core/check.h"

namespace brm::core {

JacobianP256 jacobian_double_vartime(const JacobianP256& p) {
  // "dbl-2001-b" (Bernstein-Lange Explicit-Formulas Database), a = -3:
  // 3(X - Z^2)(X + Z^2) = 3X^2 - 3Z^4 is the slope numerator 3x^2 + a.
  // P-256 has odd order, so no finite point has Y = 0.
  if (jacobian_is_infinity_vartime(p)) return p;
  const FeP256 delta = fe_sqr(p.z);                            // delta = Z1^2
  const FeP256 gamma = fe_sqr(p.y);                            // gamma = Y1^2
  const FeP256 beta = p.x * gamma;                             // beta = X1*gamma
  FeP256 alpha = (p.x - delta) * (p.x + delta);                // alpha = 3*(X1-delta)*(X1+delta)
  alpha = alpha + alpha + alpha;
  const FeP256 beta4 = (beta + beta) + (beta + beta);
  JacobianP256 r;
  r.x = fe_sqr(alpha) - (beta4 + beta4);                       // X3 = alpha^2 - 8*beta
  r.z = fe_sqr(p.y + p.z) - gamma - delta;                     // Z3 = (Y1+Z1)^2 - gamma - delta
  FeP256 gamma2 = fe_sqr(gamma);
  gamma2 = gamma2 + gamma2;
  gamma2 = gamma2 + gamma2;
  gamma2 = gamma2 + gamma2;
  r.y = alpha * (beta4 - r.x) - gamma2;                        // Y3 = alpha*(4*beta - X3) - 8*gamma^2
  return r;
}

JacobianP256 jacobian_add_vartime(const JacobianP256& p, const JacobianP256& q) {
  // "add-2007-bl", with the exceptional cases handled up front.
  if (jacobian_is_infinity_vartime(p)) return q;
  if (jacobian_is_infinity_vartime(q)) return p;
  const FeP256 z1z1 = fe_sqr(p.z);                             // Z1Z1 = Z1^2
  const FeP256 z2z2 = fe_sqr(q.z);                             // Z2Z2 = Z2^2
  const FeP256 u1 = p.x * z2z2;                                // U1 = X1*Z2Z2
  const FeP256 u2 = q.x * z1z1;                                // U2 = X2*Z1Z1
  const FeP256 s1 = p.y * q.z * z2z2;                          // S1 = Y1*Z2*Z2Z2
  const FeP256 s2 = q.y * p.z * z1z1;                          // S2 = Y2*Z1*Z1Z1
  const FeP256 h = u2 - u1;                                    // H = U2 - U1
  FeP256 r = s2 - s1;
  r = r + r;                                                   // r = 2*(S2 - S1)
  if (fe_is_zero_vartime(h)) {
    // Same x: either P == Q (double) or P == -Q (infinity).
    if (fe_is_zero_vartime(r)) return jacobian_double_vartime(p);
    return JacobianP256{};
  }
  const FeP256 i = fe_sqr(h + h);                              // I = (2*H)^2
  const FeP256 j = h * i;                                      // J = H*I
  const FeP256 v = u1 * i;                                     // V = U1*I
  JacobianP256 out;
  out.x = fe_sqr(r) - j - (v + v);                             // X3 = r^2 - J - 2*V
  const FeP256 s1j = s1 * j;
  out.y = r * (v - out.x) - (s1j + s1j);                       // Y3 = r*(V - X3) - 2*S1*J
  out.z = (fe_sqr(p.z + q.z) - z1z1 - z2z2) * h;               // Z3 = ((Z1+Z2)^2 - Z1Z1 - Z2Z2)*H
  return out;
}

JacobianP256 jacobian_add_affine_vartime(const JacobianP256& p, const AffinePointP256& q) {
  // "madd-2007-bl" (Z2 = 1), with the exceptional cases handled up front.
  if (jacobian_is_infinity_vartime(p)) return jacobian_from_affine(q);
  const FeP256 z1z1 = fe_sqr(p.z);                             // Z1Z1 = Z1^2
  const FeP256 u2 = q.x * z1z1;                                // U2 = X2*Z1Z1
  const FeP256 s2 = q.y * p.z * z1z1;                          // S2 = Y2*Z1*Z1Z1
  const FeP256 h = u2 - p.x;                                   // H = U2 - X1
  FeP256 r = s2 - p.y;
  r = r + r;                                                   // r = 2*(S2 - Y1)
  if (fe_is_zero_vartime(h)) {
    // Same x: either P == Q (double) or P == -Q (infinity).
    if (fe_is_zero_vartime(r)) return jacobian_double_vartime(p);
    return JacobianP256{};
  }
  const FeP256 hh = fe_sqr(h);                                 // HH = H^2
  const FeP256 i = (hh + hh) + (hh + hh);                      // I = 4*HH
  const FeP256 j = h * i;                                      // J = H*I
  const FeP256 v = p.x * i;                                    // V = X1*I
  JacobianP256 out;
  out.x = fe_sqr(r) - j - (v + v);                             // X3 = r^2 - J - 2*V
  const FeP256 y1j = p.y * j;
  out.y = r * (v - out.x) - (y1j + y1j);                       // Y3 = r*(V - X3) - 2*Y1*J
  out.z = fe_sqr(p.z + h) - z1z1 - hh;                         // Z3 = (Z1+H)^2 - Z1Z1 - HH
  return out;
}

JacobianP256 jacobian_add_affine_unchecked(const JacobianP256& p, const AffinePointP256& q) {
  // "madd-2007-bl" without the special cases: 7M + 4S.
  const FeP256 z1z1 = fe_sqr(p.z);                             // Z1Z1 = Z1^2
  const FeP256 u2 = q.x * z1z1;                                // U2 = X2*Z1Z1
  const FeP256 s2 = q.y * p.z * z1z1;                          // S2 = Y2*Z1*Z1Z1
  const FeP256 h = u2 - p.x;                                   // H = U2 - X1
  FeP256 r = s2 - p.y;
  r = r + r;                                                   // r = 2*(S2 - Y1)
  const FeP256 hh = fe_sqr(h);                                 // HH = H^2
  const FeP256 i = (hh + hh) + (hh + hh);                      // I = 4*HH
  const FeP256 j = h * i;                                      // J = H*I
  const FeP256 v = p.x * i;                                    // V = X1*I
  JacobianP256 out;
  out.x = fe_sqr(r) - j - (v + v);                             // X3 = r^2 - J - 2*V
  const FeP256 y1j = p.y * j;
  out.y = r * (v - out.x) - (y1j + y1j);                       // Y3 = r*(V - X3) - 2*Y1*J
  out.z = fe_sqr(p.z + h) - z1z1 - hh;                         // Z3 = (Z1+H)^2 - Z1Z1 - HH
  return out;
}

AffinePointP256 jacobian_to_affine_vartime(const JacobianP256& p) {
  CORE_DCHECK(!jacobian_is_infinity_vartime(p));
  const FeP256 zinv = fe_inv(p.z);
  const FeP256 zinv2 = fe_sqr(zinv);
  return AffinePointP256{p.x * zinv2, p.y * zinv2 * zinv};
}

}  // namespace brm::core
