#pragma once
// PointP256: a point of P-256 (y^2 = x^3 - 3x + b over GF(p)) in homogeneous
// projective coordinates (X : Y : Z), standing for the affine point
// (X/Z, Y/Z). The point at infinity is any (0 : Y : 0) with Y != 0; this code
// produces (0 : 1 : 0). Coordinates are FeP256 values (Montgomery form).
//
// A default-constructed PointP256 is the point at infinity, a valid point.
//
// The group law uses the complete formulas of Renes, Costello and Batina,
// "Complete addition formulas for prime order elliptic curves" (eprint
// 2015/1060), specialised to a = -3. They are correct for every pair of
// inputs, the point at infinity and P + P included, so the code never has to
// branch on which case it is in: that is what makes them the right tool for
// constant-time scalar multiplication.
//
// AffinePointP256: the affine pair (x, y), used for precomputed tables and at
// the API boundary. It cannot represent infinity; a default-constructed one is
// (0, 0), which is not on the curve and serves only as a placeholder.
//
// Everything here runs in constant time except functions ending in _vartime.

#include <cstdint>

#include "core/fe_p256.h"

namespace brm::core {

struct PointP256 {
  FeP256 x;
  FeP256 y = kFeOne;
  FeP256 z;
};

struct AffinePointP256 {
  FeP256 x;
  FeP256 y;
};

// P + Q, eprint 2015/1060 Algorithm 4. Complete.
PointP256 point_add(const PointP256& p, const PointP256& q);
// P + Q with Q affine, Algorithm 5. Complete for every P, but Q must be an
// actual affine point (it cannot be infinity).
PointP256 point_add_mixed(const PointP256& p, const AffinePointP256& q);
// 2P, Algorithm 6. Complete.
PointP256 point_double(const PointP256& p);

inline PointP256 point_from_affine(const AffinePointP256& a) { return PointP256{a.x, a.y, kFeOne}; }

// All ones if p is the point at infinity (Z == 0).
inline uint64_t point_is_infinity_mask(const PointP256& p) { return fe_is_zero_mask(p.z); }

// mask ? a : b
inline PointP256 point_select(uint64_t mask, const PointP256& a, const PointP256& b) {
  return PointP256{fe_select(mask, a.x, b.x), fe_select(mask, a.y, b.y), fe_select(mask, a.z, b.z)};
}

// mask ? -p : p
inline PointP256 point_negate_if(uint64_t mask, const PointP256& p) {
  return PointP256{p.x, fe_select(mask, -p.y, p.y), p.z};
}

// Affine coordinates of p, one field inversion. Infinity maps to (0, 0)
// because the inverse of 0 comes out as 0; callers check infinity first.
AffinePointP256 point_to_affine(const PointP256& p);

// y^2 == x^3 - 3x + b.
bool affine_is_on_curve_vartime(const AffinePointP256& a);

}  // namespace brm::core
