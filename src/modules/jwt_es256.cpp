// brelmorpro.jwt_es256: the ES256 engine.  This file holds its lowest layer:
// unpadded Base64url, the P-256 domain parameters, modular inversion, the
// on-curve test, affine point addition and scalar multiplication.
//
// Every function has two paths with identical results.  The general path is
// the affine algorithm carried out step by step on the interpreter's integers,
// with every module-level name looked up when it is used, so replacing e.g.
// `_point_add` or `base64` in the module is honoured.  The fast path hands the
// arithmetic to the native P-256 core; it is taken only when every name the
// algorithm would look up still refers to the module's own object and the
// inputs are exact tuples of ints on which both paths agree (in range, on the
// curve where the core needs it).
#include "core/p256.h"
#include "core/sha256.h"
#include "modules/b64url.h"
#include "modules/common.h"
#include "runtime/module.h"

#include <string>

namespace brm::mod {
namespace {

using rt::ArgKind;
using rt::FuncSpec;
using rt::Param;

// Interned names and the module's own objects, built once per process.
struct Names {
  PyObject *INF, *P, *A, *B, *N, *GX, *GY;
  PyObject *mod_inv, *point_add, *scalar_mult, *b64url_encode;
  PyObject *base64, *urlsafe_b64encode, *urlsafe_b64decode, *rstrip, *decode, *to_bytes;
  PyObject *eq_bytes, *eq_str, *ascii, *big;
  PyObject *minus_one, *zero, *one, *two, *three, *four, *thirty_two;
} n;

struct Originals {
  PyObject *INF, *P, *A, *B, *N;
  PyObject *mod_inv, *point_add, *b64url_encode;
  PyObject *base64, *urlsafe_b64encode, *urlsafe_b64decode;
} orig;

rt::ModuleContext* g_ctx = nullptr;
const rt::RuntimeApi& api() { return g_ctx->api; }

// The `base64` module and its two functions are still the originals.
bool base64_is_original(PyObject* fn_name, PyObject* fn_original) {
  if (!is_original(*g_ctx, n.base64, orig.base64)) return false;
  PyObject* fn = nullptr;
  if (PyObject_GetOptionalAttr(orig.base64, fn_name, &fn) < 0) PyErr_Clear();
  Py_XDECREF(fn);
  return fn == fn_original;
}

Ref lookup(PyObject* name) { return Ref::steal(api().lookup(g_ctx, name)); }

// ---------------------------------------------------------------- Base64url

constexpr int kLineB64Decode = 17;
constexpr int kLineB64Encode = 22;

PyObject* b64url_decode(Frame& f, PyObject* const* args) {
  PyObject* text = args[0];
  // Fast path: plain alphabet text decodes the same natively.
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
  if (utf8 == nullptr) {
    PyErr_Clear();  // e.g. lone surrogates: the general path reports them
  } else if (base64_is_original(n.urlsafe_b64decode, orig.urlsafe_b64decode)) {
    std::string out;
    if (b64url_decode_strict(utf8, static_cast<size_t>(len), out))
      return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  }
  // padding = "=" * (-len(text) % 4)
  f.at(kLineB64Decode + 1);
  const Py_ssize_t chars = PyUnicode_GetLength(text);
  if (chars < 0) return nullptr;
  static const char* kPads[] = {"", "===", "==", "="};
  Ref padded = Ref::steal(PyUnicode_FromFormat("%U%s", text, kPads[chars % 4]));
  if (!padded) return nullptr;
  // return base64.urlsafe_b64decode(text + padding)
  f.at(kLineB64Decode + 2);
  Ref base64 = lookup(n.base64);
  if (!base64) return nullptr;
  Ref fn = Ref::steal(PyObject_GetAttr(base64.get(), n.urlsafe_b64decode));
  if (!fn) return nullptr;
  return call(fn.get(), padded.get());
}

PyObject* b64url_encode_native(const uint8_t* data, size_t len) {
  std::string out;
  b64url_encode(data, len, out);
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* b64url_encode_body(Frame& f, PyObject* const* args) {
  PyObject* data = args[0];
  if (base64_is_original(n.urlsafe_b64encode, orig.urlsafe_b64encode)) {
    char* buf = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(data, &buf, &len) < 0) return nullptr;
    return b64url_encode_native(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(len));
  }
  // return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")
  f.at(kLineB64Encode + 1);
  Ref base64 = lookup(n.base64);
  if (!base64) return nullptr;
  Ref fn = Ref::steal(PyObject_GetAttr(base64.get(), n.urlsafe_b64encode));
  if (!fn) return nullptr;
  Ref encoded = Ref::steal(call(fn.get(), data));
  if (!encoded) return nullptr;
  Ref stripped = Ref::steal(call_method(encoded.get(), n.rstrip, n.eq_bytes));
  if (!stripped) return nullptr;
  return call_method(stripped.get(), n.decode, n.ascii);
}

// ---------------------------------------------------------------- _mod_inv

constexpr int kLineModInv = 26;

PyObject* mod_inv(Frame& f, PyObject* const* args) {
  // return pow(value, -1, modulus)
  f.at(kLineModInv + 1);
  return PyNumber_Power(args[0], n.minus_one, args[1]);
}

// ---------------------------------------------------------------- _is_on_curve

constexpr int kLineIsOnCurve = 30;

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
  PyObject* xy[2];
  if (api().unpack(point, 2, xy) < 0) return nullptr;
  Ref rx = Ref::steal(xy[0]), ry = Ref::steal(xy[1]);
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

constexpr int kLinePointAdd = 39;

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
  PyObject* v[2];
  f.at(base + 5);
  if (api().unpack(p1, 2, v) < 0) return nullptr;
  Ref x1 = Ref::steal(v[0]), y1 = Ref::steal(v[1]);
  f.at(base + 6);
  if (api().unpack(p2, 2, v) < 0) return nullptr;
  Ref x2 = Ref::steal(v[0]), y2 = Ref::steal(v[1]);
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
  return is_original(*g_ctx, n.INF, orig.INF) && is_original(*g_ctx, n.P, orig.P) &&
         is_original(*g_ctx, n.A, orig.A) && is_original(*g_ctx, n.mod_inv, orig.mod_inv);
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

constexpr int kLineScalarMult = 57;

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

// ---------------------------------------------------------------- _int_to_b64url_32

constexpr int kLineIntToB64 = 230;

PyObject* int_to_b64url_32(Frame& f, PyObject* const* args) {
  PyObject* value = args[0];
  // return _b64url_encode(value.to_bytes(32, "big"))
  f.at(kLineIntToB64 + 1);
  Ref encode = lookup(n.b64url_encode);
  if (!encode) return nullptr;
  uint8_t be[32];
  const int fits = int_to_be32(value, be);
  if (fits < 0) return nullptr;
  if (fits && encode.get() == orig.b64url_encode &&
      base64_is_original(n.urlsafe_b64encode, orig.urlsafe_b64encode)) {
    return b64url_encode_native(be, sizeof be);
  }
  // General path (also raises the OverflowError of an out-of-range value).
  Ref bytes = num(call_method(value, n.to_bytes, n.thirty_two, n.big));
  if (!bytes) return nullptr;
  return call(encode.get(), bytes.get());
}

// ---------------------------------------------------------------- module

const Param kTextParam[] = {{"text", ArgKind::kStr, "str"}};
const Param kDataParam[] = {{"data", ArgKind::kBytes, "bytes"}};
const Param kModInvParams[] = {{"value", ArgKind::kInt, "int"}, {"modulus", ArgKind::kInt, "int"}};
const Param kPointParam[] = {{"point", ArgKind::kAny, nullptr}};
const Param kPointAddParams[] = {{"p1", ArgKind::kAny, nullptr}, {"p2", ArgKind::kAny, nullptr}};
const Param kScalarMultParams[] = {{"k", ArgKind::kInt, "int"}, {"point", ArgKind::kAny, nullptr}};
const Param kValueParam[] = {{"value", ArgKind::kInt, "int"}};

const FuncSpec kB64UrlDecode{"_b64url_decode", "_b64url_decode", kLineB64Decode, kTextParam, 1, "bytes",
                             b64url_decode};
const FuncSpec kB64UrlEncode{"_b64url_encode", "_b64url_encode", kLineB64Encode, kDataParam, 1, "str",
                             b64url_encode_body};
const FuncSpec kModInv{"_mod_inv", "_mod_inv", kLineModInv, kModInvParams, 2, "int", mod_inv};
const FuncSpec kIsOnCurve{"_is_on_curve", "_is_on_curve", kLineIsOnCurve, kPointParam, 1, nullptr, is_on_curve};
const FuncSpec kPointAdd{"_point_add", "_point_add", kLinePointAdd, kPointAddParams, 2, nullptr, point_add};
const FuncSpec kScalarMult{"_scalar_mult", "_scalar_mult", kLineScalarMult, kScalarMultParams, 2, nullptr,
                           scalar_mult};
const FuncSpec kIntToB64Url32{"_int_to_b64url_32", "_int_to_b64url_32", kLineIntToB64, kValueParam, 1, "str",
                              int_to_b64url_32};

PyObject* hex_int(const char* hex) { return PyLong_FromString(hex, nullptr, 16); }

int build_constants() {
  n = Names{
      intern("_INF"), intern("_P256_P"), intern("_P256_A"), intern("_P256_B"), intern("_P256_N"),
      intern("_P256_GX"), intern("_P256_GY"), intern("_mod_inv"), intern("_point_add"), intern("_scalar_mult"),
      intern("_b64url_encode"), intern("base64"), intern("urlsafe_b64encode"), intern("urlsafe_b64decode"),
      intern("rstrip"), intern("decode"), intern("to_bytes"), PyBytes_FromString("="), PyUnicode_FromString("="),
      intern("ascii"), intern("big"), PyLong_FromLong(-1), PyLong_FromLong(0), PyLong_FromLong(1),
      PyLong_FromLong(2), PyLong_FromLong(3), PyLong_FromLong(4), PyLong_FromLong(32),
  };
  for (PyObject* o : {n.INF, n.P, n.A, n.B, n.N, n.GX, n.GY, n.mod_inv, n.point_add, n.scalar_mult, n.b64url_encode,
                      n.base64, n.urlsafe_b64encode, n.urlsafe_b64decode, n.rstrip, n.decode, n.to_bytes,
                      n.eq_bytes, n.eq_str, n.ascii, n.big, n.minus_one, n.zero, n.one, n.two, n.three, n.four,
                      n.thirty_two}) {
    if (o == nullptr) return -1;
  }
  return 0;
}

// Keeps a strong reference to what `name` holds right now.
PyObject* own(PyObject* name) {
  PyObject* v = nullptr;
  if (PyDict_GetItemRef(g_ctx->globals, name, &v) == 0)
    PyErr_Format(PyExc_SystemError, "module-level name %U missing", name);
  return v;
}

int body(Frame& f) {
  // import base64, hmac, hashlib, json, secrets, time
  const char* modules[] = {"base64", "hmac", "hashlib", "json", "secrets", "time"};
  for (int i = 0; i < 6; ++i) {
    f.at(1 + i);
    if (rt::bind_import(f, modules[i]) < 0) return -1;
  }
  // Domain parameters of P-256.
  f.at(8);
  if (rt::bind(f, "_P256_P", hex_int("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF")) < 0) return -1;
  f.at(9);
  {
    Ref p = Ref::steal(api().lookup(g_ctx, n.P));
    if (!p || rt::bind(f, "_P256_A", PyNumber_Subtract(p.get(), n.three)) < 0) return -1;
  }
  f.at(10);
  if (rt::bind(f, "_P256_B", hex_int("5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B")) < 0) return -1;
  f.at(11);
  if (rt::bind(f, "_P256_N", hex_int("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551")) < 0) return -1;
  f.at(12);
  if (rt::bind(f, "_P256_GX", hex_int("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296")) < 0) return -1;
  f.at(13);
  if (rt::bind(f, "_P256_GY", hex_int("4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")) < 0) return -1;
  f.at(14);
  if (rt::bind(f, "_INF", PyTuple_Pack(2, Py_None, Py_None)) < 0) return -1;
  // Functions, in source order.
  for (const FuncSpec* spec : {&kB64UrlDecode, &kB64UrlEncode, &kModInv, &kIsOnCurve, &kPointAdd, &kScalarMult,
                               &kIntToB64Url32}) {
    if (rt::bind_function(f, *spec) < 0) return -1;
  }
  // Remember the module's own objects for the fast paths' identity tests.
  orig = Originals{own(n.INF), own(n.P), own(n.A), own(n.B), own(n.N), own(n.mod_inv), own(n.point_add),
                   own(n.b64url_encode), own(n.base64), nullptr, nullptr};
  if (!orig.INF || !orig.P || !orig.A || !orig.B || !orig.N || !orig.mod_inv || !orig.point_add ||
      !orig.b64url_encode || !orig.base64)
    return -1;
  orig.urlsafe_b64encode = PyObject_GetAttr(orig.base64, n.urlsafe_b64encode);
  orig.urlsafe_b64decode = PyObject_GetAttr(orig.base64, n.urlsafe_b64decode);
  return orig.urlsafe_b64encode && orig.urlsafe_b64decode ? 0 : -1;
}

rt::ModuleDesc g_desc = {
    {"jwt_es256", "brelmorpro.jwt_es256", "brelmorpro/jwt_es256.py", nullptr, nullptr, {}},
    true,
    build_constants,
    body,
};

struct ContextInit {
  ContextInit() { g_ctx = &g_desc.ctx; }
} g_context_init;

}  // namespace
}  // namespace brm::mod

BRM_DEFINE_MODULE(jwt_es256, ::brm::mod::g_desc)
