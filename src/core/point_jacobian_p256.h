#pragma once
// JacobianP256: a point of P-256 in Jacobian coordinates (X : Y : Z), standing
// for the affine point (X/Z^2, Y/Z^3). The point at infinity has Z = 0.
//
// A default-constructed JacobianP256 is the point at infinity, a valid point.
//
// The formulas are cheaper than the complete projective ones (doubling costs
// 4M + 4S against 8M + 3S and two products by b). Doubling is correct for
// every input and constant time. The additions are incomplete: the _vartime
// functions branch on the exceptional cases (infinity, P == Q, P == -Q) and
// serve signature verification, where every input is public; the _unchecked
// ones are constant time and do not handle those cases at all, and their
// callers (the scalar multiplications) prove they cannot occur.

#include "core/fe_p256.h"
#include "core/point_p256.h"

namespace brm::core {

struct JacobianP256 {
  FeP256 x = kFeOne;
  FeP256 y = kFeOne;
  FeP256 z;
};

inline JacobianP256 jacobian_from_affine(const AffinePointP256& a) { return JacobianP256{a.x, a.y, kFeOne}; }

inline bool jacobian_is_infinity_vartime(const JacobianP256& p) { return fe_is_zero_vartime(p.z); }

// 2P, constant time, for every P including infinity.
JacobianP256 jacobian_double(const JacobianP256& p);
JacobianP256 jacobian_add_vartime(const JacobianP256& p, const JacobianP256& q);

// A point with Z^2 and Z^3 computed once, for a point that is added many
// times (the table entries of signature verification and of k*P): each
// addition then saves a squaring and a multiplication.
struct JacobianCachedP256 {
  JacobianP256 p;
  FeP256 zz, zzz;
};

inline JacobianCachedP256 jacobian_cache(const JacobianP256& p) {
  const FeP256 zz = fe_sqr(p.z);
  return JacobianCachedP256{p, zz, zz * p.z};
}

// P + Q like jacobian_add_vartime, Q with its cached powers of Z.
JacobianP256 jacobian_add_cached_vartime(const JacobianP256& p, const JacobianCachedP256& q);
JacobianP256 jacobian_add_affine_vartime(const JacobianP256& p, const AffinePointP256& q);

// P + Q for P not infinity and P != Q, P != -Q; constant time. Garbage
// otherwise (it never branches to find out).
JacobianP256 jacobian_add_affine_unchecked(const JacobianP256& p, const AffinePointP256& q);
// P + Q for P, Q not infinity and P != Q, P != -Q; constant time. Garbage
// otherwise, like the mixed version.
JacobianP256 jacobian_add_unchecked(const JacobianP256& p, const JacobianP256& q);
// The same with Q's powers of Z cached (the table entries of k*P).
JacobianP256 jacobian_add_cached_unchecked(const JacobianP256& p, const JacobianCachedP256& q);

// mask ? a : b
inline JacobianP256 jacobian_select(uint64_t mask, const JacobianP256& a, const JacobianP256& b) {
  return JacobianP256{fe_select(mask, a.x, b.x), fe_select(mask, a.y, b.y), fe_select(mask, a.z, b.z)};
}

// The same point in homogeneous projective coordinates: (X/Z^2, Y/Z^3) is
// (XZ : Y : Z^3). Infinity (Z = 0) maps to (0 : Y : 0), also infinity as long
// as Y != 0, which holds for (1 : 1 : 0) and everything doubled from it.
inline PointP256 jacobian_to_projective(const JacobianP256& p) {
  return PointP256{p.x * p.z, p.y, fe_sqr(p.z) * p.z};
}

// The same point in Jacobian coordinates: (X/Z, Y/Z) is (XZ : YZ^2 : Z).
// Infinity (Z = 0) becomes (1 : 1 : 0), chosen with a mask, since (0 : 0 : 0)
// would not survive the trip back. Constant time.
inline JacobianP256 jacobian_from_projective(const PointP256& p) {
  const JacobianP256 j{p.x * p.z, p.y * fe_sqr(p.z), p.z};
  return jacobian_select(fe_is_zero_mask(p.z), JacobianP256{}, j);
}

// All ones if p is the point at infinity.
inline uint64_t jacobian_is_infinity_mask(const JacobianP256& p) { return fe_is_zero_mask(p.z); }

// Affine form of a point that is not infinity; constant time (the
// inversion is), so it serves secret points too.
AffinePointP256 jacobian_to_affine(const JacobianP256& p);

}  // namespace brm::core
