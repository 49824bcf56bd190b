// P-256 arithmetic on affine points (`_mod_inv`, `_is_on_curve`,
// `_point_add`, `_scalar_mult`).  A point is an exact tuple (x, y) of ints in
// [0, p); infinity is `_INF`, the tuple (None, None).  The native paths hand
// points on the curve to the core; the general path is the affine algorithm
// step by step, each division an inversion through `_mod_inv`.
#include "modules/jwt_es256/jwt_es256.h"

#include "core/p256.h"
#include "core/sha256.h"

#include <cstring>

namespace brm::mod::jwt {

// ---------------------------------------------------------------- _mod_inv

PyObject* mod_inv(Frame& f, PyObject* const* args) {
  // return pow(value, -1, modulus)
  f.at(kLineModInv + 1);
  return PyNumber_Power(args[0], n.minus_one, args[1]);
}

// ---------------------------------------------------------------- _is_on_curve

// Reads two exact ints as coordinates.  Returns 1 when both are in [0, p),
// 0 when one is not, -1 on error.
int coords_in_field(PyObject* x, PyObject* y, uint8_t bx[32], uint8_t by[32]) {
  int r = int_to_be32(x, bx);
  if (r <= 0) return r;
  if (!core::p256_less_than_p_vartime(bx)) return 0;
  r = int_to_be32(y, by);
  if (r <= 0) return r;
  return core::p256_less_than_p_vartime(by) ? 1 : 0;
}

PyObject* is_on_curve(Frame& f, PyObject* const* args) {
  PyObject* point = args[0];
  PyObject *x = nullptr, *y = nullptr;
  if (int_pair(point, &x, &y) && is_original(*g_ctx, n.INF, orig.INF) && is_original(*g_ctx, n.P, orig.P) &&
      is_original(*g_ctx, n.A, orig.A) && is_original(*g_ctx, n.B, orig.B)) {
    uint8_t bx[32], by[32];
    const int in_field = coords_in_field(x, y, bx, by);
    if (in_field < 0) return nullptr;
    return PyBool_FromLong(in_field == 1 && core::p256_is_on_curve_vartime(bx, by));
  }
  // if point == _INF: return True
  f.at(kLineIsOnCurve + 1);
  {
    Ref inf = lookup(n.INF);
    if (!inf) return nullptr;
    const int is_inf = equals(point, inf.get());
    if (is_inf < 0) return nullptr;
    if (is_inf) Py_RETURN_TRUE;
  }
  // x, y = point
  f.at(kLineIsOnCurve + 3);
  Ref rx, ry;
  if (unpack_pair(point, rx, ry) < 0) return nullptr;
  // if not (0 <= x < _P256_P and 0 <= y < _P256_P): return False
  f.at(kLineIsOnCurve + 4);
  {
    Ref p = lookup(n.P);
    if (!p) return nullptr;
    int ok = compare(n.zero, rx.get(), Py_LE);
    if (ok > 0) ok = compare(rx.get(), p.get(), Py_LT);
    if (ok > 0) ok = compare(n.zero, ry.get(), Py_LE);
    if (ok > 0) {
      Ref p2 = lookup(n.P);
      if (!p2) return nullptr;
      ok = compare(ry.get(), p2.get(), Py_LT);
    }
    if (ok < 0) return nullptr;
    if (ok == 0) Py_RETURN_FALSE;
  }
  // return (y * y - (x * x * x + _P256_A * x + _P256_B)) % _P256_P == 0
  f.at(kLineIsOnCurve + 6);
  Ref yy = Ref::steal(PyNumber_Multiply(ry.get(), ry.get()));
  if (!yy) return nullptr;
  Ref xx = Ref::steal(PyNumber_Multiply(rx.get(), rx.get()));
  if (!xx) return nullptr;
  Ref xxx = Ref::steal(PyNumber_Multiply(xx.get(), rx.get()));
  if (!xxx) return nullptr;
  Ref a = lookup(n.A);
  if (!a) return nullptr;
  Ref ax = Ref::steal(PyNumber_Multiply(a.get(), rx.get()));
  if (!ax) return nullptr;
  Ref sum = Ref::steal(PyNumber_Add(xxx.get(), ax.get()));
  if (!sum) return nullptr;
  Ref b = lookup(n.B);
  if (!b) return nullptr;
  Ref rhs = Ref::steal(PyNumber_Add(sum.get(), b.get()));
  if (!rhs) return nullptr;
  Ref diff = Ref::steal(PyNumber_Subtract(yy.get(), rhs.get()));
  if (!diff) return nullptr;
  Ref p = lookup(n.P);
  if (!p) return nullptr;
  Ref rem = Ref::steal(PyNumber_Remainder(diff.get(), p.get()));
  if (!rem) return nullptr;
  return PyObject_RichCompare(rem.get(), n.zero, Py_EQ);
}

// ---------------------------------------------------------------- _point_add

// `(a * b) % m` style helpers for the general path; each returns null on error.
Ref num(PyObject* r) { return Ref::steal(r); }

// lam = <numerator> * _mod_inv(<denominator> % _P256_P, _P256_P) % _P256_P
Ref slope(const Ref& numerator, const Ref& denominator) {
  Ref mod_inv_fn = lookup(n.mod_inv);
  if (!mod_inv_fn) return {};
  Ref p = lookup(n.P);
  if (!p) return {};
  Ref reduced = num(PyNumber_Remainder(denominator.get(), p.get()));
  if (!reduced) return {};
  Ref p2 = lookup(n.P);
  if (!p2) return {};
  Ref inverse = num(call(mod_inv_fn.get(), reduced.get(), p2.get()));
  if (!inverse) return {};
  Ref product = num(PyNumber_Multiply(numerator.get(), inverse.get()));
  if (!product) return {};
  Ref p3 = lookup(n.P);
  if (!p3) return {};
  return num(PyNumber_Remainder(product.get(), p3.get()));
}

PyObject* point_add_general(Frame& f, PyObject* p1, PyObject* p2) {
  const int base = kLinePointAdd;
  // if p1 == _INF: return p2
  f.at(base + 1);
  {
    Ref inf = lookup(n.INF);
    if (!inf) return nullptr;
    const int r = equals(p1, inf.get());
    if (r < 0) return nullptr;
    if (r) return Py_NewRef(p2);
  }
  // if p2 == _INF: return p1
  f.at(base + 3);
  {
    Ref inf = lookup(n.INF);
    if (!inf) return nullptr;
    const int r = equals(p2, inf.get());
    if (r < 0) return nullptr;
    if (r) return Py_NewRef(p1);
  }
  // x1, y1 = p1 ; x2, y2 = p2
  Ref x1, y1, x2, y2;
  f.at(base + 5);
  if (unpack_pair(p1, x1, y1) < 0) return nullptr;
  f.at(base + 6);
  if (unpack_pair(p2, x2, y2) < 0) return nullptr;
  // if x1 == x2 and (y1 + y2) % _P256_P == 0: return _INF
  f.at(base + 7);
  {
    int r = equals(x1.get(), x2.get());
    if (r > 0) {
      Ref s = num(PyNumber_Add(y1.get(), y2.get()));
      if (!s) return nullptr;
      Ref p = lookup(n.P);
      if (!p) return nullptr;
      Ref m = num(PyNumber_Remainder(s.get(), p.get()));
      if (!m) return nullptr;
      r = equals(m.get(), n.zero);
    }
    if (r < 0) return nullptr;
    if (r) return lookup(n.INF).release();
  }
  // Slope: tangent when doubling, chord otherwise.
  f.at(base + 9);
  const int same = equals(p1, p2);
  if (same < 0) return nullptr;
  Ref lam;
  if (same) {
    // lam = (3 * x1 * x1 + _P256_A) * _mod_inv((2 * y1) % _P256_P, _P256_P) % _P256_P
    f.at(base + 10);
    Ref t = num(PyNumber_Multiply(n.three, x1.get()));
    if (!t) return nullptr;
    t = num(PyNumber_Multiply(t.get(), x1.get()));
    if (!t) return nullptr;
    Ref a = lookup(n.A);
    if (!a) return nullptr;
    Ref numerator = num(PyNumber_Add(t.get(), a.get()));
    if (!numerator) return nullptr;
    Ref denominator = num(PyNumber_Multiply(n.two, y1.get()));
    if (!denominator) return nullptr;
    lam = slope(numerator, denominator);
  } else {
    // lam = (y2 - y1) * _mod_inv((x2 - x1) % _P256_P, _P256_P) % _P256_P
    f.at(base + 12);
    Ref numerator = num(PyNumber_Subtract(y2.get(), y1.get()));
    if (!numerator) return nullptr;
    Ref denominator = num(PyNumber_Subtract(x2.get(), x1.get()));
    if (!denominator) return nullptr;
    lam = slope(numerator, denominator);
  }
  if (!lam) return nullptr;
  // x3 = (lam * lam - x1 - x2) % _P256_P
  f.at(base + 13);
  Ref x3 = num(PyNumber_Multiply(lam.get(), lam.get()));
  if (!x3) return nullptr;
  x3 = num(PyNumber_Subtract(x3.get(), x1.get()));
  if (!x3) return nullptr;
  x3 = num(PyNumber_Subtract(x3.get(), x2.get()));
  if (!x3) return nullptr;
  {
    Ref p = lookup(n.P);
    if (!p) return nullptr;
    x3 = num(PyNumber_Remainder(x3.get(), p.get()));
    if (!x3) return nullptr;
  }
  // y3 = (lam * (x1 - x3) - y1) % _P256_P
  f.at(base + 14);
  Ref y3 = num(PyNumber_Subtract(x1.get(), x3.get()));
  if (!y3) return nullptr;
  y3 = num(PyNumber_Multiply(lam.get(), y3.get()));
  if (!y3) return nullptr;
  y3 = num(PyNumber_Subtract(y3.get(), y1.get()));
  if (!y3) return nullptr;
  {
    Ref p = lookup(n.P);
    if (!p) return nullptr;
    y3 = num(PyNumber_Remainder(y3.get(), p.get()));
    if (!y3) return nullptr;
  }
  // return (x3, y3)
  f.at(base + 15);
  return PyTuple_Pack(2, x3.get(), y3.get());
}

PyObject* point_from_core(const uint8_t x[32], const uint8_t y[32]) {
  Ref rx = Ref::steal(be32_to_int(x));
  Ref ry = Ref::steal(be32_to_int(y));
  if (!rx || !ry) return nullptr;
  return PyTuple_Pack(2, rx.get(), ry.get());
}

// The names the original `_point_add` looks up are all still the module's own.
bool point_add_is_pristine() {
  return original(n.INF, orig.INF) && original(n.P, orig.P) && original(n.A, orig.A) &&
         original(n.mod_inv, orig.mod_inv);
}

// `_scalar_mult` and everything the original one looks up are the module's own.
bool scalar_mult_is_pristine() {
  return original(n.scalar_mult, orig.scalar_mult) && original(n.point_add, orig.point_add) &&
         point_add_is_pristine();
}

PyObject* point_add(Frame& f, PyObject* const* args) {
  PyObject *p1 = args[0], *p2 = args[1];
  PyObject *x1, *y1, *x2, *y2;
  if (int_pair(p1, &x1, &y1) && int_pair(p2, &x2, &y2) && point_add_is_pristine()) {
    uint8_t b[4][32];
    int in1 = coords_in_field(x1, y1, b[0], b[1]);
    if (in1 < 0) return nullptr;
    int in2 = in1 ? coords_in_field(x2, y2, b[2], b[3]) : 0;
    if (in2 < 0) return nullptr;
    if (in1 && in2) {
      uint8_t x3[32], y3[32];
      switch (core::p256_affine_add_vartime(b[0], b[1], b[2], b[3], x3, y3)) {
        case core::Status::kOk:
          return point_from_core(x3, y3);
        case core::Status::kInfinity:
          return Py_NewRef(orig.INF);
        default:
          break;  // no inverse: the general path raises it
      }
    }
  }
  return point_add_general(f, p1, p2);
}

// ---------------------------------------------------------------- _scalar_mult

PyObject* scalar_mult_general(Frame& f, PyObject* k_in, PyObject* point) {
  const int base = kLineScalarMult;
  // result = _INF ; addend = point
  f.at(base + 2);
  Ref result = lookup(n.INF);
  if (!result) return nullptr;
  Ref addend = Ref::borrow(point);
  Ref k = Ref::borrow(k_in);
  for (;;) {
    // while k:
    f.at(base + 4);
    const int more = PyObject_IsTrue(k.get());
    if (more < 0) return nullptr;
    if (!more) break;
    // if k & 1: result = _point_add(result, addend)
    f.at(base + 5);
    Ref bit = num(PyNumber_And(k.get(), n.one));
    if (!bit) return nullptr;
    const int set = PyObject_IsTrue(bit.get());
    if (set < 0) return nullptr;
    if (set) {
      f.at(base + 6);
      Ref fn = lookup(n.point_add);
      if (!fn) return nullptr;
      result = num(call(fn.get(), result.get(), addend.get()));
      if (!result) return nullptr;
    }
    // addend = _point_add(addend, addend)
    f.at(base + 7);
    Ref fn = lookup(n.point_add);
    if (!fn) return nullptr;
    addend = num(call(fn.get(), addend.get(), addend.get()));
    if (!addend) return nullptr;
    // k >>= 1
    f.at(base + 8);
    k = num(PyNumber_InPlaceRshift(k.get(), n.one));
    if (!k) return nullptr;
  }
  // return result
  f.at(base + 9);
  return result.release();
}

PyObject* scalar_mult(Frame& f, PyObject* const* args) {
  PyObject *k = args[0], *point = args[1];
  // A negative scalar would never reach zero by shifting: refuse it.
  f.at(kLineScalarMult + 1);
  const int negative = compare(k, n.zero, Py_LT);
  if (negative < 0) return nullptr;
  if (negative) {
    api().raise(PyExc_ValueError, "Scalar must be non-negative");
    return nullptr;
  }
  PyObject *px, *py;
  if (int_pair(point, &px, &py) && is_original(*g_ctx, n.point_add, orig.point_add) && point_add_is_pristine()) {
    uint8_t bx[32], by[32];
    const int in_field = coords_in_field(px, py, bx, by);
    if (in_field < 0) return nullptr;
    if (in_field && core::p256_is_on_curve_vartime(bx, by)) {
      // On the curve every result is determined by k mod n; the two answers
      // that the step-by-step loop returns as existing objects are kept so.
      const int zero = compare(k, n.zero, Py_EQ);
      if (zero < 0) return nullptr;
      if (zero) return Py_NewRef(orig.INF);
      const int one = compare(k, n.one, Py_EQ);
      if (one < 0) return nullptr;
      if (one) return Py_NewRef(point);
      uint8_t scalar[32];
      int fits = int_to_be32(k, scalar);
      if (fits < 0) return nullptr;
      if (!fits) {
        Ref reduced = num(PyNumber_Remainder(k, orig.N));
        if (!reduced || int_to_be32(reduced.get(), scalar) < 0) return nullptr;
      }
      uint8_t ox[32], oy[32];
      const bool is_base = memcmp(bx, core::kP256Gx, 32) == 0 && memcmp(by, core::kP256Gy, 32) == 0;
      const core::Status st = is_base ? core::p256_scalar_base_mult(scalar, ox, oy)
                                      : core::p256_scalar_mult(scalar, bx, by, ox, oy);
      core::secure_wipe(scalar, sizeof scalar);
      if (st == core::Status::kInfinity) return Py_NewRef(orig.INF);
      return point_from_core(ox, oy);
    }
  }
  return scalar_mult_general(f, k, point);
}

}  // namespace brm::mod::jwt
