#include "core/point_jacobian_p256.h"

#include "core/check.h"

namespace brm::core {

JacobianP256 jacobian_double(const JacobianP256& p) {
  // "dbl-2001-b" (Bernstein-Lange Explicit-Formulas Database), a = -3:
  //   alpha = 3*(X1 - Z1^2)*(X1 + Z1^2) = 3X1^2 - 3Z1^4, the slope numerator
  //   3x^2 + a; X3 = alpha^2 - 8*beta; Y3 = alpha*(4*beta - X3) - 8*gamma^2;
  //   Z3 = 2*Y1*Z1, with gamma = Y1^2 and beta = X1*gamma.
  // Computed here as the equivalent Jacobian triple (X3/4, Y3/8, Z3/2), which
  // trades the factors 8 and 2 (five additions) for one halving of alpha:
  //   A = alpha/2, X3' = A^2 - 2*beta, Y3' = A*(beta - X3') - gamma^2,
  //   Z3' = Y1*Z1.
  // P-256 has odd order, so no finite point has Y = 0 and the result is
  // finite. Infinity (Z1 = 0) gives Z3' = 0, infinity again; from (1 : 1 : 0)
  // the result is (1/4 : 1/8 : 0), again with Y != 0, which is what lets a
  // chain of doublings return to projective coordinates (see
  // jacobian_to_projective). No case needs a branch: constant time.
  //
  // The chain delta -> alpha -> A -> X3' -> Y3' is the critical path; the
  // products off it (gamma, beta, gamma^2, Z3') are placed between its steps
  // so that the processor can overlap them with the step they follow.
  JacobianP256 r;
  const FeP256 delta = fe_sqr(p.z);                            // delta = Z1^2
  const FeP256 gamma = fe_sqr(p.y);                            // gamma = Y1^2
  const FeP256 t = (p.x - delta) * (p.x + delta);              // alpha = 3*(X1-delta)*(X1+delta)
  const FeP256 beta = p.x * gamma;                             // beta = X1*gamma
  const FeP256 a = t + fe_half(t);                             // A = alpha/2 = t + t/2
  r.z = p.y * p.z;                                             // Z3' = Y1*Z1
  r.x = fe_sqr(a) - (beta + beta);                             // X3' = A^2 - 2*beta
  const FeP256 gamma2 = fe_sqr(gamma);                         // gamma^2
  r.y = a * (beta - r.x) - gamma2;                             // Y3' = A*(beta - X3') - gamma^2
  return r;
}

// "add-1998-cmo-2" (Cohen, Miyaji and Ono), 12M + 4S. Like the mixed
// addition below, it trades one squaring of "add-2007-bl" for a
// multiplication and saves six additions. Split like the mixed addition:
// H and r first, then the rest.
namespace {

struct AddHr {
  FeP256 u1, s1, h, r;
};

// z2z2 = Z2^2 and z2z2z2 = Z2^3, computed by the caller.
CORE_INLINE AddHr add_h_r(const JacobianP256& p, const JacobianP256& q, const FeP256& z2z2, const FeP256& z2z2z2) {
  const FeP256 z1z1 = fe_sqr(p.z);                             // Z1Z1 = Z1^2
  const FeP256 u1 = p.x * z2z2;                                // U1 = X1*Z2Z2
  const FeP256 z1z1z1 = p.z * z1z1;                            // Z1*Z1Z1
  const FeP256 u2 = q.x * z1z1;                                // U2 = X2*Z1Z1
  const FeP256 s2 = q.y * z1z1z1;                              // S2 = Y2*Z1*Z1Z1
  const FeP256 s1 = p.y * z2z2z2;                              // S1 = Y1*Z2*Z2Z2
  return AddHr{u1, s1, u2 - u1, s2 - s1};                      // H = U2 - U1, r = S2 - S1
}

CORE_INLINE AddHr add_h_r(const JacobianP256& p, const JacobianP256& q) {
  const FeP256 z2z2 = fe_sqr(q.z);                             // Z2Z2 = Z2^2
  return add_h_r(p, q, z2z2, q.z * z2z2);
}

CORE_INLINE JacobianP256 add_finish(const JacobianP256& p, const JacobianP256& q, const AddHr& a) {
  // Ordered, like the doubling, so that products off the critical path
  // (r -> X3 -> Y3) sit between the steps of it.
  const FeP256 hh = fe_sqr(a.h);                               // HH = H^2
  const FeP256 rr = fe_sqr(a.r);                               // r^2
  const FeP256 hhh = a.h * hh;                                 // HHH = H*HH
  const FeP256 z1z2 = p.z * q.z;                               // Z1*Z2
  const FeP256 v = a.u1 * hh;                                  // V = U1*HH
  JacobianP256 out;
  out.z = z1z2 * a.h;                                          // Z3 = Z1*Z2*H
  out.x = rr - hhh - (v + v);                                  // X3 = r^2 - HHH - 2*V
  const FeP256 s1hhh = a.s1 * hhh;                             // S1*HHH
  out.y = a.r * (v - out.x) - s1hhh;                           // Y3 = r*(V - X3) - S1*HHH
  return out;
}

}  // namespace

JacobianP256 jacobian_add_vartime(const JacobianP256& p, const JacobianP256& q) {
  // The exceptional cases are handled up front.
  if (jacobian_is_infinity_vartime(p)) return q;
  if (jacobian_is_infinity_vartime(q)) return p;
  const AddHr a = add_h_r(p, q);
  if (fe_is_zero_vartime(a.h)) {
    // Same x: either P == Q (double) or P == -Q (infinity).
    if (fe_is_zero_vartime(a.r)) return jacobian_double(p);
    return JacobianP256{};
  }
  return add_finish(p, q, a);
}

JacobianP256 jacobian_add_cached_vartime(const JacobianP256& p, const JacobianCachedP256& q) {
  if (jacobian_is_infinity_vartime(p)) return q.p;
  if (jacobian_is_infinity_vartime(q.p)) return p;
  const AddHr a = add_h_r(p, q.p, q.zz, q.zzz);
  if (fe_is_zero_vartime(a.h)) {
    if (fe_is_zero_vartime(a.r)) return jacobian_double(p);
    return JacobianP256{};
  }
  return add_finish(p, q.p, a);
}

JacobianP256 jacobian_add_unchecked(const JacobianP256& p, const JacobianP256& q) {
  return add_finish(p, q, add_h_r(p, q));
}

JacobianP256 jacobian_add_cached_unchecked(const JacobianP256& p, const JacobianCachedP256& q) {
  return add_finish(p, q.p, add_h_r(p, q.p, q.zz, q.zzz));
}

// Mixed addition P + Q with Q affine (Z2 = 1): "madd-2004-hmv" (Hankerson,
// Menezes and Vanstone, Guide to Elliptic Curve Cryptography, Algorithm
// 3.22), 8M + 3S. It costs one multiplication more and one squaring less
// than "madd-2007-bl" but half as many additions, which makes it the faster
// of the two here. Split in two so that the vartime version can look at H
// and R in between; the comments carry the book's temporaries.
namespace {

struct MaddHr {
  FeP256 h, r;
};

CORE_INLINE MaddHr madd_h_r(const JacobianP256& p, const AffinePointP256& q) {
  FeP256 t1 = fe_sqr(p.z);                                     // T1 = Z1^2
  FeP256 t2 = t1 * p.z;                                        // T2 = T1*Z1
  t1 = t1 * q.x;                                               // T1 = T1*X2
  t2 = t2 * q.y;                                               // T2 = T2*Y2
  return MaddHr{t1 - p.x, t2 - p.y};                           // T1 = T1-X1 (H), T2 = T2-Y1 (R)
}

CORE_INLINE JacobianP256 madd_finish(const JacobianP256& p, const MaddHr& hr) {
  // Ordered so that products off the critical path (R -> X3 -> Y3) sit
  // between the steps of it; T2^2 and T3*Y1 get temporaries of their own.
  JacobianP256 out;
  FeP256 t4 = fe_sqr(hr.h);                                    // T4 = T1^2
  const FeP256 rr = fe_sqr(hr.r);                              // T2^2
  FeP256 t3 = t4 * hr.h;                                       // T3 = T4*T1
  t4 = t4 * p.x;                                               // T4 = T4*X1
  out.z = p.z * hr.h;                                          // Z3 = Z1*T1
  const FeP256 t1 = t4 + t4;                                   // T1 = 2*T4
  out.x = rr - t1 - t3;                                        // X3 = T2^2 - T1 - T3
  t3 = t3 * p.y;                                               // T3 = T3*Y1
  t4 = (t4 - out.x) * hr.r;                                    // T4 = (T4-X3)*T2
  out.y = t4 - t3;                                             // Y3 = T4 - T3
  return out;
}

}  // namespace

JacobianP256 jacobian_add_affine_vartime(const JacobianP256& p, const AffinePointP256& q) {
  // The exceptional cases are handled up front.
  if (jacobian_is_infinity_vartime(p)) return jacobian_from_affine(q);
  const MaddHr hr = madd_h_r(p, q);
  if (fe_is_zero_vartime(hr.h)) {
    // Same x: either P == Q (double) or P == -Q (infinity).
    if (fe_is_zero_vartime(hr.r)) return jacobian_double(p);
    return JacobianP256{};
  }
  return madd_finish(p, hr);
}

JacobianP256 jacobian_add_affine_unchecked(const JacobianP256& p, const AffinePointP256& q) {
  return madd_finish(p, madd_h_r(p, q));
}

AffinePointP256 jacobian_to_affine(const JacobianP256& p) {
  const FeP256 zinv = fe_inv(p.z);
  const FeP256 zinv2 = fe_sqr(zinv);
  return AffinePointP256{p.x * zinv2, p.y * zinv2 * zinv};
}

}  // namespace brm::core
