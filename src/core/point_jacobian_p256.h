#pragma once
// JacobianP256: a point of P-256 in Jacobian coordinates (X : Y : Z), standing
// for the affine point (X/Z^2, Y/Z^3). The point at infinity has Z = 0.
//
// A default-constructed JacobianP256 is the point at infinity, a valid point.
//
// This type serves signature verification only, where every input is public.
// Its formulas are the cheaper incomplete ones (doubling costs 3M + 5S against
// 8M + 3S for the complete projective formula) and every function branches on
// the exceptional cases (infinity, P == Q, P == -Q): all of them are _vartime
// and must never see secret data.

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

JacobianP256 jacobian_double_vartime(const JacobianP256& p);
JacobianP256 jacobian_add_vartime(const JacobianP256& p, const JacobianP256& q);
JacobianP256 jacobian_add_affine_vartime(const JacobianP256& p, const AffinePointP256& q);

// Affine form of a point that is not infinity.
AffinePointP256 jacobian_to_affine_vartime(const JacobianP256& p);

}  // namespace brm::core
