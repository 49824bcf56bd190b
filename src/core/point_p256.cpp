#include "core/point_p256.h"

namespace brm::core {

// The three routines below follow eprint 2015/1060 line by line; each
// statement carries the step number of the paper's algorithm so the two can
// be checked side by side. Only the variable names differ: X1 is p.x, X2 is
// q.x, and so on. b is the curve coefficient (kFeB), a = -3 is built in.

PointP256 point_add(const PointP256& p, const PointP256& q) {
  // Algorithm 4: complete projective addition, a = -3.
  FeP256 t0, t1, t2, t3, t4, x3, y3, z3;
  t0 = p.x * q.x;    // 1.  t0 = X1 * X2
  t1 = p.y * q.y;    // 2.  t1 = Y1 * Y2
  t2 = p.z * q.z;    // 3.  t2 = Z1 * Z2
  t3 = p.x + p.y;    // 4.  t3 = X1 + Y1
  t4 = q.x + q.y;    // 5.  t4 = X2 + Y2
  t3 = t3 * t4;      // 6.  t3 = t3 * t4
  t4 = t0 + t1;      // 7.  t4 = t0 + t1
  t3 = t3 - t4;      // 8.  t3 = t3 - t4
  t4 = p.y + p.z;    // 9.  t4 = Y1 + Z1
  x3 = q.y + q.z;    // 10. X3 = Y2 + Z2
  t4 = t4 * x3;      // 11. t4 = t4 * X3
  x3 = t1 + t2;      // 12. X3 = t1 + t2
  t4 = t4 - x3;      // 13. t4 = t4 - X3
  x3 = p.x + p.z;    // 14. X3 = X1 + Z1
  y3 = q.x + q.z;    // 15. Y3 = X2 + Z2
  x3 = x3 * y3;      // 16. X3 = X3 * Y3
  y3 = t0 + t2;      // 17. Y3 = t0 + t2
  y3 = x3 - y3;      // 18. Y3 = X3 - Y3
  z3 = kFeB * t2;    // 19. Z3 = b * t2
  x3 = y3 - z3;      // 20. X3 = Y3 - Z3
  z3 = x3 + x3;      // 21. Z3 = X3 + X3
  x3 = x3 + z3;      // 22. X3 = X3 + Z3
  z3 = t1 - x3;      // 23. Z3 = t1 - X3
  x3 = t1 + x3;      // 24. X3 = t1 + X3
  y3 = kFeB * y3;    // 25. Y3 = b * Y3
  t1 = t2 + t2;      // 26. t1 = t2 + t2
  t2 = t1 + t2;      // 27. t2 = t1 + t2
  y3 = y3 - t2;      // 28. Y3 = Y3 - t2
  y3 = y3 - t0;      // 29. Y3 = Y3 - t0
  t1 = y3 + y3;      // 30. t1 = Y3 + Y3
  y3 = t1 + y3;      // 31. Y3 = t1 + Y3
  t1 = t0 + t0;      // 32. t1 = t0 + t0
  t0 = t1 + t0;      // 33. t0 = t1 + t0
  t0 = t0 - t2;      // 34. t0 = t0 - t2
  t1 = t4 * y3;      // 35. t1 = t4 * Y3
  t2 = t0 * y3;      // 36. t2 = t0 * Y3
  y3 = x3 * z3;      // 37. Y3 = X3 * Z3
  y3 = y3 + t2;      // 38. Y3 = Y3 + t2
  x3 = t3 * x3;      // 39. X3 = t3 * X3
  x3 = x3 - t1;      // 40. X3 = X3 - t1
  z3 = t4 * z3;      // 41. Z3 = t4 * Z3
  t1 = t3 * t0;      // 42. t1 = t3 * t0
  z3 = z3 + t1;      // 43. Z3 = Z3 + t1
  return PointP256{x3, y3, z3};
}

PointP256 point_add_mixed(const PointP256& p, const AffinePointP256& q) {
  // Algorithm 5: complete mixed addition (Z2 = 1), a = -3.
  FeP256 t0, t1, t2, t3, t4, x3, y3, z3;
  t0 = p.x * q.x;    // 1.  t0 = X1 * X2
  t1 = p.y * q.y;    // 2.  t1 = Y1 * Y2
  t3 = q.x + q.y;    // 3.  t3 = X2 + Y2
  t4 = p.x + p.y;    // 4.  t4 = X1 + Y1
  t3 = t3 * t4;      // 5.  t3 = t3 * t4
  t4 = t0 + t1;      // 6.  t4 = t0 + t1
  t3 = t3 - t4;      // 7.  t3 = t3 - t4
  t4 = q.y * p.z;    // 8.  t4 = Y2 * Z1
  t4 = t4 + p.y;     // 9.  t4 = t4 + Y1
  y3 = q.x * p.z;    // 10. Y3 = X2 * Z1
  y3 = y3 + p.x;     // 11. Y3 = Y3 + X1
  z3 = kFeB * p.z;   // 12. Z3 = b * Z1
  x3 = y3 - z3;      // 13. X3 = Y3 - Z3
  z3 = x3 + x3;      // 14. Z3 = X3 + X3
  x3 = x3 + z3;      // 15. X3 = X3 + Z3
  z3 = t1 - x3;      // 16. Z3 = t1 - X3
  x3 = t1 + x3;      // 17. X3 = t1 + X3
  y3 = kFeB * y3;    // 18. Y3 = b * Y3
  t1 = p.z + p.z;    // 19. t1 = Z1 + Z1
  t2 = t1 + p.z;     // 20. t2 = t1 + Z1
  y3 = y3 - t2;      // 21. Y3 = Y3 - t2
  y3 = y3 - t0;      // 22. Y3 = Y3 - t0
  t1 = y3 + y3;      // 23. t1 = Y3 + Y3
  y3 = t1 + y3;      // 24. Y3 = t1 + Y3
  t1 = t0 + t0;      // 25. t1 = t0 + t0
  t0 = t1 + t0;      // 26. t0 = t1 + t0
  t0 = t0 - t2;      // 27. t0 = t0 - t2
  t1 = t4 * y3;      // 28. t1 = t4 * Y3
  t2 = t0 * y3;      // 29. t2 = t0 * Y3
  y3 = x3 * z3;      // 30. Y3 = X3 * Z3
  y3 = y3 + t2;      // 31. Y3 = Y3 + t2
  x3 = t3 * x3;      // 32. X3 = t3 * X3
  x3 = x3 - t1;      // 33. X3 = X3 - t1
  z3 = t4 * z3;      // 34. Z3 = t4 * Z3
  t1 = t3 * t0;      // 35. t1 = t3 * t0
  z3 = z3 + t1;      // 36. Z3 = Z3 + t1
  return PointP256{x3, y3, z3};
}

PointP256 point_double(const PointP256& p) {
  // Algorithm 6: complete doubling, a = -3.
  FeP256 t0, t1, t2, t3, x3, y3, z3;
  t0 = fe_sqr(p.x);  // 1.  t0 = X * X
  t1 = fe_sqr(p.y);  // 2.  t1 = Y * Y
  t2 = fe_sqr(p.z);  // 3.  t2 = Z * Z
  t3 = p.x * p.y;    // 4.  t3 = X * Y
  t3 = t3 + t3;      // 5.  t3 = t3 + t3
  z3 = p.x * p.z;    // 6.  Z3 = X * Z
  z3 = z3 + z3;      // 7.  Z3 = Z3 + Z3
  y3 = kFeB * t2;    // 8.  Y3 = b * t2
  y3 = y3 - z3;      // 9.  Y3 = Y3 - Z3
  x3 = y3 + y3;      // 10. X3 = Y3 + Y3
  y3 = x3 + y3;      // 11. Y3 = X3 + Y3
  x3 = t1 - y3;      // 12. X3 = t1 - Y3
  y3 = t1 + y3;      // 13. Y3 = t1 + Y3
  y3 = x3 * y3;      // 14. Y3 = X3 * Y3
  x3 = x3 * t3;      // 15. X3 = X3 * t3
  t3 = t2 + t2;      // 16. t3 = t2 + t2
  t2 = t2 + t3;      // 17. t2 = t2 + t3
  z3 = kFeB * z3;    // 18. Z3 = b * Z3
  z3 = z3 - t2;      // 19. Z3 = Z3 - t2
  z3 = z3 - t0;      // 20. Z3 = Z3 - t0
  t3 = z3 + z3;      // 21. t3 = Z3 + Z3
  z3 = z3 + t3;      // 22. Z3 = Z3 + t3
  t3 = t0 + t0;      // 23. t3 = t0 + t0
  t0 = t3 + t0;      // 24. t0 = t3 + t0
  t0 = t0 - t2;      // 25. t0 = t0 - t2
  t0 = t0 * z3;      // 26. t0 = t0 * Z3
  y3 = y3 + t0;      // 27. Y3 = Y3 + t0
  t0 = p.y * p.z;    // 28. t0 = Y * Z
  t0 = t0 + t0;      // 29. t0 = t0 + t0
  z3 = t0 * z3;      // 30. Z3 = t0 * Z3
  x3 = x3 - z3;      // 31. X3 = X3 - Z3
  z3 = t0 * t1;      // 32. Z3 = t0 * t1
  z3 = z3 + z3;      // 33. Z3 = Z3 + Z3
  z3 = z3 + z3;      // 34. Z3 = Z3 + Z3
  return PointP256{x3, y3, z3};
}

AffinePointP256 point_to_affine(const PointP256& p) {
  const FeP256 zinv = fe_inv(p.z);
  return AffinePointP256{p.x * zinv, p.y * zinv};
}

bool affine_is_on_curve_vartime(const AffinePointP256& a) {
  // x^3 - 3x + b = (x^2 - 3) x + b
  const FeP256 three = kFeOne + kFeOne + kFeOne;
  const FeP256 rhs = (fe_sqr(a.x) - three) * a.x + kFeB;
  return fe_equal_vartime(fe_sqr(a.y), rhs);
}

}  // namespace brm::core
