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
#include "modules/codec_util.h"
#include "modules/common.h"
#include "runtime/module.h"

#include <cstring>
#include <initializer_list>
#include <string>

namespace brm::mod {
namespace {

using rt::ArgKind;
using rt::FuncSpec;
using rt::Param;

// Interned names, built once per process.
#define BRM_JWT_NAMES(X)                                                                          \
  X(INF, "_INF") X(P, "_P256_P") X(A, "_P256_A") X(B, "_P256_B") X(N, "_P256_N")                 \
  X(GX, "_P256_GX") X(GY, "_P256_GY") X(mod_inv, "_mod_inv") X(is_on_curve, "_is_on_curve")      \
  X(point_add, "_point_add") X(scalar_mult, "_scalar_mult") X(b64url_encode, "_b64url_encode")   \
  X(b64url_decode, "_b64url_decode") X(verify_ecdsa, "_verify_ecdsa_p256_sha256")                \
  X(der_to_raw, "_der_ecdsa_signature_to_raw64") X(rfc6979, "_rfc6979_k_p256_sha256")            \
  X(sign_ecdsa, "_sign_ecdsa_p256_sha256") X(public_from_jwk, "public_key_xy_from_jwk")          \
  X(private_from_jwk, "private_key_d_from_jwk") X(int_to_b64url, "_int_to_b64url_32")            \
  X(generate_keypair, "generate_es256_keypair") X(sign_jwt, "sign_es256_jwt")                    \
  X(base64, "base64") X(hashlib, "hashlib") X(hmac, "hmac") X(json, "json") X(secrets, "secrets") \
  X(time, "time") X(urlsafe_b64encode, "urlsafe_b64encode") X(urlsafe_b64decode, "urlsafe_b64decode") \
  X(sha256, "sha256") X(new_, "new") X(digest, "digest") X(randbelow, "randbelow") X(dumps, "dumps") \
  X(loads, "loads") X(rstrip, "rstrip") X(decode, "decode") X(encode, "encode") X(to_bytes, "to_bytes") \
  X(split, "split") X(get, "get") X(update, "update") X(copy, "copy") X(ascii, "ascii") X(big, "big") \
  X(utf8, "utf-8") X(dot, ".") X(alg, "alg") X(typ, "typ") X(ES256, "ES256") X(JWT, "JWT")          \
  X(kty, "kty") X(crv, "crv") X(EC, "EC") X(P256_name, "P-256") X(x, "x") X(y, "y") X(d, "d")      \
  X(kid, "kid") X(exp, "exp") X(nbf, "nbf") X(iat, "iat") X(iss, "iss") X(aud, "aud")              \
  X(header, "header") X(deterministic, "deterministic") X(separators, "separators")               \
  X(sort_keys, "sort_keys") X(JSONEncoder, "JSONEncoder")

// Interned names and small constants, filled by build_constants. That function scans the struct as
// an array of PyObject*, so every field here must be a PyObject* for its null check to cover it.
struct Names {
#define BRM_FIELD(field, text) PyObject* field;
  BRM_JWT_NAMES(BRM_FIELD)
#undef BRM_FIELD
  PyObject *eq_bytes, *empty, *minus_one, *zero, *one, *two, *three, *thirty_two, *sep_tuple;
} n;

// The module's own objects, for the fast paths' identity tests.
struct Originals {
  // Objects the module-level names held right after body bound them. The fast paths compare a
  // name's current value to these by identity, and any difference sends the call down the general
  // path.
  PyObject *INF, *P, *A, *B, *N, *GX, *GY;
  PyObject *mod_inv, *is_on_curve, *point_add, *scalar_mult, *b64url_encode, *rfc6979;
  PyObject *base64, *urlsafe_b64encode, *urlsafe_b64decode, *hashlib, *sha256, *hmac, *hmac_new;
} orig;

// Set by g_context_init during static initialisation, before any module code can run; api() and
// lookup depend on it.
rt::ModuleContext* g_ctx = nullptr;
const rt::RuntimeApi& api() { return g_ctx->api; }

bool original(PyObject* name, PyObject* object) { return is_original(*g_ctx, name, object); }

// The `base64` module and one of its functions are still the originals.
bool base64_is_original(PyObject* fn_name, PyObject* fn_original) {
  // Both the module name `base64` and the attribute on that captured module must still be the
  // captured objects; rebinding either disables the native Base64url code.
  return original(n.base64, orig.base64) && attr_is_original(orig.base64, fn_name, fn_original);
}

bool sha256_is_original() {
  return original(n.hashlib, orig.hashlib) && attr_is_original(orig.hashlib, n.sha256, orig.sha256);
}

// A new reference to the module-level value of name, or an empty Ref with the lookup error
// pending.
Ref lookup(PyObject* name) { return Ref::steal(api().lookup(g_ctx, name)); }

// ---------------------------------------------------------------- Base64url

constexpr int kLineB64Decode = 17;
// Base positions for f.at: each step marks its offset from them before it runs, so an exception
// raised there gets a traceback entry at that step.
constexpr int kLineB64Encode = 22;

// Decodes unpadded Base64url text. The native decoder runs when the text is valid UTF-8, the
// base64 helper is unchanged, and the length is not 1 mod 4, since no valid Base64 text has such a
// length.
PyObject* b64url_decode(Frame& f, PyObject* const* args) {
  PyObject* text = args[0];
  // Fast path: plain alphabet text decodes the same natively.
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
  if (utf8 == nullptr) {
    // Text that cannot be encoded as UTF-8 is not an error yet: the general path passes it to
    // base64, which raises its own exception.
    PyErr_Clear();  // e.g. lone surrogates: the general path reports them
  } else if (base64_is_original(n.urlsafe_b64decode, orig.urlsafe_b64decode) && len % 4 != 1) {
    // Decoded straight into the result, in constant time: the text may be a
    // private scalar ("d" of a JWK).
    const size_t size = b64_decoded_size(static_cast<size_t>(len));
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!out) return nullptr;
    auto* dst = reinterpret_cast<uint8_t*>(PyBytes_AsString(out.get()));
    size_t out_len = 0;
    // The canonical decoder either fills dst fully, giving the result, or fails. A failure does
    // not raise here: it falls through, so the base64 call below produces its own result or error
    // for that text.
    if (b64_decode_canonical_ct(utf8, static_cast<size_t>(len), B64Alphabet::kUrl, dst, &out_len))
      return out.release();
    // Partly decoded bytes, possibly of a private scalar, are wiped before out is released on the
    // fall-through.
    core::secure_wipe(dst, size);
  }
  // padding = "=" * (-len(text) % 4)
  f.at(kLineB64Decode + 1);
  const Py_ssize_t chars = PyUnicode_GetLength(text);
  if (chars < 0) return nullptr;
  // kPads is indexed by the length mod 4 and gives -len % 4 pad characters. For example, 2
  // characters get "==", 3 get "=", and a multiple of 4 gets none.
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

// Used both by _b64url_encode's fast path and by _int_to_b64url_32; the encoder runs in constant
// time over the input bytes.
PyObject* b64url_encode_native(const uint8_t* data, size_t len) {
  // Constant time: the data may be a private scalar.
  std::string out(b64_encoded_size(len, false), '\0');
  b64_encode_ct(data, len, B64Alphabet::kUrl, false, out.data());
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* b64url_encode_body(Frame& f, PyObject* const* args) {
  PyObject* data = args[0];
  // The parameter is declared as bytes, so the native encoder gets the raw buffer when the base64
  // helper is unchanged; otherwise each attribute and method is resolved as the expression
  // evaluates.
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
  // pow(value, -1, modulus) raises ValueError when value has no inverse, for example 0; that error
  // is what the point-add fallback relies on.
  return PyNumber_Power(args[0], n.minus_one, args[1]);
}

// ---------------------------------------------------------------- _is_on_curve

constexpr int kLineIsOnCurve = 30;

// Reads two exact ints as coordinates.  Returns 1 when both are in [0, p),
// 0 when one is not, -1 on error.
int coords_in_field(PyObject* x, PyObject* y, uint8_t bx[32], uint8_t by[32]) {
  // int_to_be32 gives 1 when the int fits 32 big-endian bytes, 0 when it does not, and -1 on
  // error. y is only read once x has passed, matching the `and` order of the range test.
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
  // A pair of exact ints can never equal _INF, which body binds to (None, None), so the fast path
  // skips that comparison. It needs _INF, P, A and B all unchanged.
  if (int_pair(point, &x, &y) && is_original(*g_ctx, n.INF, orig.INF) && is_original(*g_ctx, n.P, orig.P) &&
      is_original(*g_ctx, n.A, orig.A) && is_original(*g_ctx, n.B, orig.B)) {
    uint8_t bx[32], by[32];
    const int in_field = coords_in_field(x, y, bx, by);
    if (in_field < 0) return nullptr;
    // Out-of-field coordinates give False without calling the core, as the range test in the
    // general path does.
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
    // The chained comparisons run in evaluation order, stopping at the first false one. _P256_P is
    // looked up again for the y bound because the expression names it twice.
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
  // The curve equation is evaluated with interpreter numbers, looking up A, B and P at the point
  // each appears.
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
  // Returns the comparison's own result object, which for exotic number types need not be a bool.
  return PyObject_RichCompare(rem.get(), n.zero, Py_EQ);
}

// ---------------------------------------------------------------- _point_add

constexpr int kLinePointAdd = 39;

// `(a * b) % m` style helpers for the general path; each returns null on error.
Ref num(PyObject* r) { return Ref::steal(r); }

// lam = <numerator> * _mod_inv(<denominator> % _P256_P, _P256_P) % _P256_P
Ref slope(const Ref& numerator, const Ref& denominator) {
  // _mod_inv is looked up first and _P256_P once per occurrence, three times, in the order the
  // expression evaluates them, so rebinding any of them mid-call is seen.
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

// Affine addition carried out step by step. Infinity is returned as whatever _INF holds, the
// inverse-pair case short-circuits before any inversion, and the slope is a tangent when p1 == p2
// and a chord otherwise.
PyObject* point_add_general(Frame& f, PyObject* p1, PyObject* p2) {
  const int base = kLinePointAdd;
  // if p1 == _INF: return p2
  f.at(base + 1);
  {
    Ref inf = lookup(n.INF);
    if (!inf) return nullptr;
    const int r = equals(p1, inf.get());
    if (r < 0) return nullptr;
    // The other operand itself is returned, not a copy; scalar_mult's fast path relies on this for
    // k == 1.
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
    // When x1 == x2 and y1 + y2 is 0 mod p (a point plus its negation, or a doubling with y = 0),
    // the sum is infinity. This avoids inverting 0 for those cases.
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
  // Whole-tuple equality decides doubling. A pair with equal x but unequal, non-opposite y still
  // takes the chord, whose denominator x2 - x1 is then 0.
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

// Converts the core's 32-byte big-endian coordinates back into an (x, y) tuple of ints.
PyObject* point_from_core(const uint8_t x[32], const uint8_t y[32]) {
  Ref rx = Ref::steal(be32_to_int(x));
  Ref ry = Ref::steal(be32_to_int(y));
  if (!rx || !ry) return nullptr;
  return PyTuple_Pack(2, rx.get(), ry.get());
}

// The names the original `_point_add` looks up are all still the module's own.
bool point_add_is_pristine() {
  // These are the names point_add_general consults: _INF, _P256_P, _P256_A and _mod_inv.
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
  // The native addition needs both points to be exact int pairs inside the field, but not on the
  // curve. in2 is computed only when the first point passed.
  if (int_pair(p1, &x1, &y1) && int_pair(p2, &x2, &y2) && point_add_is_pristine()) {
    uint8_t b[4][32];
    int in1 = coords_in_field(x1, y1, b[0], b[1]);
    if (in1 < 0) return nullptr;
    int in2 = in1 ? coords_in_field(x2, y2, b[2], b[3]) : 0;
    if (in2 < 0) return nullptr;
    if (in1 && in2) {
      uint8_t x3[32], y3[32];
      // The core fails without an inverse for input such as (5, 1) + (5, 2): x is equal, y sums to
      // 3, and the points differ, so the chord divides by 0. The general path then raises the
      // ValueError from pow.
      switch (core::p256_affine_add_vartime(b[0], b[1], b[2], b[3], x3, y3)) {
        case core::Status::kOk:
          return point_from_core(x3, y3);
        case core::Status::kInfinity:
          // The captured _INF is the very object the general path's lookup would return, since
          // point_add_is_pristine held.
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

// Right-to-left double-and-add. For k = 5 (binary 101): result = P, addend = 2P; then addend = 4P;
// then result = P + 4P = 5P, addend = 8P, and k reaches 0. Every round doubles addend, even the
// last one.
PyObject* scalar_mult_general(Frame& f, PyObject* k_in, PyObject* point) {
  const int base = kLineScalarMult;
  // result = _INF ; addend = point
  f.at(base + 2);
  Ref result = lookup(n.INF);
  if (!result) return nullptr;
  // k and addend start as borrowed references and are replaced by new ones as the loop rebinds
  // them.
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
      // _point_add is looked up on every call, so a rebound function takes effect within one
      // multiplication.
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
  // The check is needed because a shift never brings a negative k to zero (-1 >> 1 is -1), so the
  // loop would never end.
  const int negative = compare(k, n.zero, Py_LT);
  if (negative < 0) return nullptr;
  if (negative) {
    api().raise(PyExc_ValueError, "Scalar must be non-negative");
    return nullptr;
  }
  PyObject *px, *py;
  // The native path needs _point_add and every name it uses to be unchanged, and the point to be
  // an exact int pair on the curve; anything else runs the loop.
  if (int_pair(point, &px, &py) && is_original(*g_ctx, n.point_add, orig.point_add) && point_add_is_pristine()) {
    uint8_t bx[32], by[32];
    const int in_field = coords_in_field(px, py, bx, by);
    if (in_field < 0) return nullptr;
    if (in_field && core::p256_is_on_curve_vartime(bx, by)) {
      // On the curve every result is determined by k mod n; the two answers
      // that the step-by-step loop returns as existing objects are kept so.
      const int zero = compare(k, n.zero, Py_EQ);
      if (zero < 0) return nullptr;
      // k == 0 gives the loop's starting result, the _INF object itself. k == 1 gives point
      // itself, because _point_add(_INF, point) returns its second argument.
      if (zero) return Py_NewRef(orig.INF);
      const int one = compare(k, n.one, Py_EQ);
      if (one < 0) return nullptr;
      if (one) return Py_NewRef(point);
      uint8_t scalar[32];
      // A k too large for 32 bytes is reduced mod n first, which leaves the product unchanged for
      // points on the curve. For example, k = n + 2 gives the same point as 2.
      int fits = int_to_be32(k, scalar);
      if (fits < 0) return nullptr;
      if (!fits) {
        Ref reduced = num(PyNumber_Remainder(k, orig.N));
        if (!reduced || int_to_be32(reduced.get(), scalar) < 0) return nullptr;
      }
      uint8_t ox[32], oy[32];
      // Multiples of the generator go through the dedicated base-point routine; any other on-curve
      // point uses the general multiplication.
      const bool is_base = memcmp(bx, core::kP256Gx, 32) == 0 && memcmp(by, core::kP256Gy, 32) == 0;
      const core::Status st = is_base ? core::p256_scalar_base_mult(scalar, ox, oy)
                                      : core::p256_scalar_mult(scalar, bx, by, ox, oy);
      // The scalar may be a private key or nonce, so its bytes are wiped before either outcome is
      // returned.
      core::secure_wipe(scalar, sizeof scalar);
      // Infinity is reported for results such as a multiple of n; the captured _INF is returned as
      // the loop would.
      if (st == core::Status::kInfinity) return Py_NewRef(orig.INF);
      return point_from_core(ox, oy);
    }
  }
  return scalar_mult_general(f, k, point);
}

// ---------------------------------------------------------------- shared steps

// Looks up a module-level name and calls it with borrowed arguments.
template <typename... A>
PyObject* call_global(PyObject* name, A... args) {
  // The name is resolved at call time, so a rebound module function is the one called.
  Ref fn = lookup(name);
  if (!fn) return nullptr;
  return call(fn.get(), args...);
}

// hashlib.sha256(data).digest(), through whatever `hashlib` is now.
PyObject* sha256_digest_general(PyObject* data) {
  // Every attribute is resolved through whatever `hashlib` currently names.
  BRM_LET(hashlib, lookup(n.hashlib).release());
  BRM_LET(ctor, PyObject_GetAttr(hashlib.get(), n.sha256));
  BRM_LET(h, call(ctor.get(), data));
  return call_method(h.get(), n.digest);
}

// int.from_bytes(data, "big") for a bytes object.
PyObject* int_from_bytes(PyObject* data) {
  char* buf = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(data, &buf, &len) < 0) return nullptr;
  // Empty input gives 0, as int.from_bytes(b"", "big") does.
  if (len == 0) return PyLong_FromLong(0);
  return PyLong_FromUnsignedNativeBytes(buf, static_cast<size_t>(len), Py_ASNATIVEBYTES_BIG_ENDIAN);
}

// value.to_bytes(32, "big")
PyObject* to_bytes32(PyObject* value) { return call_method(value, n.to_bytes, n.thirty_two, n.big); }

// `1 <= value < _P256_N` as the interpreter evaluates the chain.
int in_scalar_range(PyObject* value) {
  // If 1 <= value is false, _P256_N is not looked up at all, as with a chained comparison.
  int ok = compare(n.one, value, Py_LE);
  if (ok <= 0) return ok;
  Ref order = lookup(n.N);
  if (!order) return -1;
  return compare(value, order.get(), Py_LT);
}

// Always returns null, so callers can write `return value_error(...)`.
PyObject* value_error(const char* message) {
  api().raise(PyExc_ValueError, message);
  return nullptr;
}

// ---------------------------------------------------------------- _verify_ecdsa_p256_sha256

constexpr int kLineVerify = 69;

PyObject* verify_ecdsa_with_point(Frame& f, PyObject* message, PyObject* r, PyObject* s, PyObject* qx,
                                  PyObject* qy);

PyObject* verify_ecdsa_general(Frame& f, PyObject* message, PyObject* signature, PyObject* public_key_xy) {
  const int L = kLineVerify;
  // if len(signature) != 64: return False
  f.at(L + 1);
  // The parameter is declared as bytes, so its size is available directly; any other length is an
  // invalid signature, not an error.
  if (PyBytes_Size(signature) != 64) Py_RETURN_FALSE;
  // r = int.from_bytes(signature[:32], "big"); s = int.from_bytes(signature[32:], "big")
  f.at(L + 3);
  const char* raw = PyBytes_AsString(signature);
  BRM_LET(r, PyLong_FromUnsignedNativeBytes(raw, 32, Py_ASNATIVEBYTES_BIG_ENDIAN));
  f.at(L + 4);
  BRM_LET(s, PyLong_FromUnsignedNativeBytes(raw + 32, 32, Py_ASNATIVEBYTES_BIG_ENDIAN));
  // if not (1 <= r < _P256_N and 1 <= s < _P256_N): return False
  f.at(L + 5);
  int ok = in_scalar_range(r.get());
  if (ok > 0) ok = in_scalar_range(s.get());
  if (ok < 0) return nullptr;
  // r and s outside [1, n) make verification fail before the public key is looked at.
  if (ok == 0) Py_RETURN_FALSE;
  // qx, qy = public_key_xy
  f.at(L + 7);
  PyObject* q[2];
  if (api().unpack(public_key_xy, 2, q) < 0) return nullptr;
  Ref qx = Ref::steal(q[0]), qy = Ref::steal(q[1]);
  return verify_ecdsa_with_point(f, message, r.get(), s.get(), qx.get(), qy.get());
}

// The rest of verification, once the public point is unpacked.
PyObject* verify_ecdsa_with_point(Frame& f, PyObject* message, PyObject* r, PyObject* s, PyObject* qx,
                                  PyObject* qy) {
  const int L = kLineVerify;
  // Q = (qx, qy)
  f.at(L + 8);
  BRM_LET(Q, PyTuple_Pack(2, qx, qy));
  // if not _is_on_curve(Q) or Q == _INF: return False
  f.at(L + 9);
  {
    BRM_LET(on_curve, call_global(n.is_on_curve, Q.get()));
    int good = PyObject_IsTrue(on_curve.get());
    if (good > 0) {
      Ref inf = lookup(n.INF);
      if (!inf) return nullptr;
      const int is_inf = equals(Q.get(), inf.get());
      // The comparison with _INF is made only when the curve test passed, matching `or`
      // short-circuit; a failing comparison gives -1.
      good = is_inf < 0 ? -1 : !is_inf;
    }
    if (good < 0) return nullptr;
    if (!good) Py_RETURN_FALSE;
  }
  // if _scalar_mult(_P256_N, Q) != _INF: return False
  f.at(L + 11);
  {
    BRM_LET(order, lookup(n.N).release());
    // n·Q must be infinity. For any point that passed the curve test this holds on P-256, but it
    // is still computed here through whatever names the module holds.
    BRM_LET(nq, call_global(n.scalar_mult, order.get(), Q.get()));
    BRM_LET(inf, lookup(n.INF).release());
    const int is_inf = equals(nq.get(), inf.get());
    if (is_inf < 0) return nullptr;
    if (!is_inf) Py_RETURN_FALSE;
  }
  // e = int.from_bytes(hashlib.sha256(message).digest(), "big")
  f.at(L + 13);
  BRM_LET(digest, sha256_digest_general(message));
  BRM_LET(e, int_from_bytes(digest.get()));
  // w = _mod_inv(s, _P256_N)
  f.at(L + 14);
  BRM_LET(order, lookup(n.N).release());
  BRM_LET(w, call_global(n.mod_inv, s, order.get()));
  // u1 = (e * w) % _P256_N; u2 = (r * w) % _P256_N
  f.at(L + 15);
  BRM_LET(ew, PyNumber_Multiply(e.get(), w.get()));
  BRM_LET(u1, PyNumber_Remainder(ew.get(), order.get()));
  f.at(L + 16);
  BRM_LET(rw, PyNumber_Multiply(r, w.get()));
  BRM_LET(u2, PyNumber_Remainder(rw.get(), order.get()));
  // X = _point_add(_scalar_mult(u1, (_P256_GX, _P256_GY)), _scalar_mult(u2, Q)); x, y = X
  f.at(L + 17);
  // _point_add is resolved before the two _scalar_mult calls, matching evaluation order where the
  // called function is evaluated before its arguments.
  BRM_LET(point_add_fn, lookup(n.point_add).release());
  BRM_LET(gx, lookup(n.GX).release());
  BRM_LET(gy, lookup(n.GY).release());
  BRM_LET(G, PyTuple_Pack(2, gx.get(), gy.get()));
  BRM_LET(u1G, call_global(n.scalar_mult, u1.get(), G.get()));
  BRM_LET(u2Q, call_global(n.scalar_mult, u2.get(), Q.get()));
  BRM_LET(X, call(point_add_fn.get(), u1G.get(), u2Q.get()));
  f.at(L + 18);
  PyObject* xy[2];
  if (api().unpack(X.get(), 2, xy) < 0) return nullptr;
  Ref x = Ref::steal(xy[0]), y = Ref::steal(xy[1]);
  // if x is None: return False
  f.at(L + 19);
  // x is None only when X is infinity, i.e. u1·G + u2·Q cancelled out.
  if (x.get() == Py_None) Py_RETURN_FALSE;
  // return (x % _P256_N) == r
  f.at(L + 21);
  BRM_LET(order2, lookup(n.N).release());
  BRM_LET(xn, PyNumber_Remainder(x.get(), order2.get()));
  return PyObject_RichCompare(xn.get(), r, Py_EQ);
}

bool verify_is_pristine() {
  // Every name the general path would consult, including the ones _is_on_curve and _scalar_mult
  // rely on, must be unchanged for the native verifier.
  return original(n.N, orig.N) && original(n.GX, orig.GX) && original(n.GY, orig.GY) &&
         original(n.is_on_curve, orig.is_on_curve) && original(n.B, orig.B) && scalar_mult_is_pristine() &&
         sha256_is_original();
}

PyObject* verify_ecdsa(Frame& f, PyObject* const* args) {
  PyObject *message = args[0], *signature = args[1], *public_key_xy = args[2];
  // With any relevant name rebound, verification runs entirely through the interpreter.
  if (!verify_is_pristine()) return verify_ecdsa_general(f, message, signature, public_key_xy);
  // Length and range of r and s come first: a bad signature never touches the key.
  f.at(kLineVerify + 1);
  if (PyBytes_Size(signature) != 64) Py_RETURN_FALSE;
  const auto* sig = reinterpret_cast<const uint8_t*>(PyBytes_AsString(signature));
  static const uint8_t kZero[32] = {};
  for (int half = 0; half < 2; ++half) {
    // Each 32-byte half is rejected if it is all zeros (value 0) or not below n, which matches 1
    // <= r, s < n on the integers the general path would build.
    if (memcmp(sig + 32 * half, kZero, 32) == 0 || !core::p256_less_than_n_vartime(sig + 32 * half)) Py_RETURN_FALSE;
  }
  f.at(kLineVerify + 7);
  PyObject* q[2];
  if (api().unpack(public_key_xy, 2, q) < 0) return nullptr;
  Ref qx = Ref::steal(q[0]), qy = Ref::steal(q[1]);
  // Non-exact ints, such as subclasses, go back through the interpreter with r and s rebuilt from
  // the already-checked bytes.
  if (!PyLong_CheckExact(qx.get()) || !PyLong_CheckExact(qy.get())) {
    BRM_LET(r, PyLong_FromUnsignedNativeBytes(sig, 32, Py_ASNATIVEBYTES_BIG_ENDIAN));
    BRM_LET(s, PyLong_FromUnsignedNativeBytes(sig + 32, 32, Py_ASNATIVEBYTES_BIG_ENDIAN));
    return verify_ecdsa_with_point(f, message, r.get(), s.get(), qx.get(), qy.get());
  }
  uint8_t bx[32], by[32];
  const int in_field = coords_in_field(qx.get(), qy.get(), bx, by);
  if (in_field < 0) return nullptr;
  if (in_field == 0) Py_RETURN_FALSE;  // off the field, so off the curve
  char* msg = nullptr;
  Py_ssize_t msg_len = 0;
  // The message must be bytes here; PyBytes_AsStringAndSize raises for anything else.
  if (PyBytes_AsStringAndSize(message, &msg, &msg_len) < 0) return nullptr;
  uint8_t digest[32];
  core::sha256(reinterpret_cast<const uint8_t*>(msg), static_cast<size_t>(msg_len), digest);
  // The core checks Q on the curve; on P-256 every such point has order n.
  return PyBool_FromLong(core::ecdsa_p256_verify_vartime(digest, sig, bx, by));
}

// ---------------------------------------------------------------- _der_ecdsa_signature_to_raw64

constexpr int kLineDer = 92;

// Converts a DER SEQUENCE of two INTEGERs into 64 raw bytes, r then s, each left-padded to 32. The
// shortest accepted input is 8 bytes, e.g. 30 06 02 01 rr 02 01 ss.
PyObject* der_to_raw(Frame& f, PyObject* const* args) {
  const int L = kLineDer;
  char* buf = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(args[0], &buf, &size) < 0) return nullptr;
  const auto* sig = reinterpret_cast<const uint8_t*>(buf);
  const size_t len = static_cast<size_t>(size);
  // 1. A SEQUENCE of at least 8 bytes.
  f.at(L + 2);
  if (len < 8 || sig[0] != 0x30) return value_error("Not a DER ECDSA signature");
  // 2-3. Its length, short or long form (at most two length bytes).
  size_t i = 1;
  size_t seq_len = sig[i++];
  // Long form: the low 7 bits give how many length bytes follow. Only 1 or 2 are allowed, so
  // seq_len is at most 65535 and the shift cannot overflow.
  if (seq_len & 0x80) {
    const size_t m = seq_len & 0x7F;
    f.at(L + 7);
    if (m == 0 || m > 2) return value_error("Invalid DER length");
    f.at(L + 9);
    if (i + m > len) return value_error("Invalid DER length");
    seq_len = 0;
    for (size_t j = 0; j < m; ++j) seq_len = (seq_len << 8) | sig[i + j];
    i += m;
  }
  // 4. The SEQUENCE ends exactly at the end of the input.
  f.at(L + 13);
  // For a typical 70-byte signature 30 44 ...: seq_len is 0x44 = 68 and i is 2, so 2 + 68 must
  // equal 70.
  if (i + seq_len != len) return value_error("Invalid DER sequence length");
  // 5-9. INTEGER r; its length is one byte, read as a plain count.
  f.at(L + 15);
  if (i >= len || sig[i] != 0x02) return value_error("Invalid DER INTEGER r");
  ++i;
  f.at(L + 18);
  if (i >= len) return value_error("Invalid DER INTEGER r length");
  // This byte is taken as a plain count: 0x81 means 129 bytes, not a long-form prefix, and the
  // bounds test below rejects it when too few bytes remain.
  const size_t r_len = sig[i++];
  f.at(L + 21);
  if (r_len == 0 || i + r_len > len) return value_error("Invalid DER INTEGER r");
  const uint8_t* r = sig + i;
  i += r_len;
  // 10-14. INTEGER s, which must end exactly at the end of the input.
  f.at(L + 25);
  if (i >= len || sig[i] != 0x02) return value_error("Invalid DER INTEGER s");
  ++i;
  f.at(L + 28);
  if (i >= len) return value_error("Invalid DER INTEGER s length");
  const size_t s_len = sig[i++];
  f.at(L + 31);
  // s must end exactly at the end of the input; r only has to fit before s.
  if (s_len == 0 || i + s_len != len) return value_error("Invalid DER INTEGER s");
  const uint8_t* s = sig + i;
  // 15-17. Drop leading zero bytes, then left-pad each to 32 bytes.
  size_t rl = r_len, sl = s_len;
  while (rl > 1 && r[0] == 0) ++r, --rl;
  while (sl > 1 && s[0] == 0) ++s, --sl;
  f.at(L + 37);
  // More than 32 significant bytes means the value is 2**256 or larger, which cannot fit a P-256
  // field.
  if (rl > 32 || sl > 32) return value_error("ECDSA integer too large for P-256");
  // The zero-initialised buffer supplies the left padding: a 31-byte r is copied to raw[1..31],
  // leaving raw[0] as 0.
  uint8_t raw[64] = {};
  memcpy(raw + 32 - rl, r, rl);
  memcpy(raw + 64 - sl, s, sl);
  f.at(L + 39);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw), 64);
}

// ---------------------------------------------------------------- _rfc6979_k_p256_sha256

constexpr int kLineRfc6979 = 133;

// K-keyed HMAC-SHA-256 of `data`: hmac.new(K, data, hashlib.sha256).digest()
PyObject* hmac_general(PyObject* key, PyObject* data) {
  // hmac, its `new`, hashlib and its `sha256` are all resolved at call time, in that order.
  BRM_LET(hmac, lookup(n.hmac).release());
  BRM_LET(new_fn, PyObject_GetAttr(hmac.get(), n.new_));
  BRM_LET(hashlib, lookup(n.hashlib).release());
  BRM_LET(sha256, PyObject_GetAttr(hashlib.get(), n.sha256));
  BRM_LET(mac, call(new_fn.get(), key, data, sha256.get()));
  return call_method(mac.get(), n.digest);
}

// Concatenates bytes objects; a non-bytes part raises and yields null.
PyObject* concat(std::initializer_list<PyObject*> parts) {
  std::string out;
  for (PyObject* p : parts) {
    char* b = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(p, &b, &len) < 0) return nullptr;
    out.append(b, static_cast<size_t>(len));
  }
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Deterministic nonce derivation through the interpreter. x is d as 32 bytes and h1 is the hash
// mod n as 32 bytes. V starts as 32 bytes of 0x01 and K as 32 zero bytes, then two K/V rounds
// using separators 0x00 and 0x01.
PyObject* rfc6979_general(Frame& f, PyObject* d, PyObject* message_hash) {
  const int L = kLineRfc6979;
  f.at(L + 2);
  BRM_LET(x, to_bytes32(d));
  f.at(L + 3);
  BRM_LET(h, int_from_bytes(message_hash));
  BRM_LET(order, lookup(n.N).release());
  BRM_LET(h1, PyNumber_Remainder(h.get(), order.get()));
  f.at(L + 4);
  BRM_LET(h1_bytes, to_bytes32(h1.get()));
  f.at(L + 5);
  static const char kOnes[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  static const char kZeros[32] = {};
  Ref V = Ref::steal(PyBytes_FromStringAndSize(kOnes, 32));
  f.at(L + 6);
  Ref K = Ref::steal(PyBytes_FromStringAndSize(kZeros, 32));
  BRM_LET(b00, PyBytes_FromStringAndSize("\x00", 1));
  BRM_LET(b01, PyBytes_FromStringAndSize("\x01", 1));
  // The V and K allocations are checked only here, after the one-byte separators were made; an
  // earlier failure still returns null.
  if (!V || !K) return nullptr;
  f.at(L + 7);
  {
    BRM_LET(data, concat({V.get(), b00.get(), x.get(), h1_bytes.get()}));
    K = Ref::steal(hmac_general(K.get(), data.get()));
    if (!K) return nullptr;
  }
  f.at(L + 8);
  V = Ref::steal(hmac_general(K.get(), V.get()));
  if (!V) return nullptr;
  f.at(L + 9);
  {
    BRM_LET(data, concat({V.get(), b01.get(), x.get(), h1_bytes.get()}));
    K = Ref::steal(hmac_general(K.get(), data.get()));
    if (!K) return nullptr;
  }
  f.at(L + 10);
  V = Ref::steal(hmac_general(K.get(), V.get()));
  if (!V) return nullptr;
  for (;;) {
    // T = b""; while len(T) < 32: V = HMAC_K(V); T += V
    f.at(L + 14);
    V = Ref::steal(hmac_general(K.get(), V.get()));
    if (!V) return nullptr;
    // T begins as the first new V. With a 32-byte HMAC, as HMAC-SHA-256 gives, the inner loop
    // never runs; a shorter digest from a rebound hmac grows T with further V values.
    Ref T = Ref::borrow(V.get());
    while (PyBytes_Size(T.get()) < 32) {
      V = Ref::steal(hmac_general(K.get(), V.get()));
      if (!V) return nullptr;
      T = Ref::steal(concat({T.get(), V.get()}));
      if (!T) return nullptr;
    }
    // k = int.from_bytes(T[:32], "big")
    f.at(L + 16);
    // Reads T's first 32 bytes, i.e. T[:32], as a big-endian int.
    BRM_LET(k, PyLong_FromUnsignedNativeBytes(PyBytes_AsString(T.get()), 32, Py_ASNATIVEBYTES_BIG_ENDIAN));
    // if 1 <= k < _P256_N: return k
    f.at(L + 17);
    const int ok = in_scalar_range(k.get());
    if (ok < 0) return nullptr;
    if (ok) return k.release();
    // K = HMAC_K(V || 0x00); V = HMAC_K(V)
    f.at(L + 19);
    {
      // A candidate outside [1, n) updates K with V || 0x00, then V, and the loop draws again.
      BRM_LET(data, concat({V.get(), b00.get()}));
      K = Ref::steal(hmac_general(K.get(), data.get()));
      if (!K) return nullptr;
    }
    f.at(L + 20);
    V = Ref::steal(hmac_general(K.get(), V.get()));
    if (!V) return nullptr;
  }
}

bool rfc6979_is_pristine() {
  // Native nonces need _P256_N, hashlib.sha256, and both hmac and hmac.new unchanged.
  return original(n.N, orig.N) && sha256_is_original() && original(n.hmac, orig.hmac) &&
         attr_is_original(orig.hmac, n.new_, orig.hmac_new);
}

// The nonce natively; `d32` must already hold d's 32 bytes.
PyObject* rfc6979_native(const uint8_t d32[32], PyObject* message_hash) {
  char* h = nullptr;
  Py_ssize_t h_len = 0;
  if (PyBytes_AsStringAndSize(message_hash, &h, &h_len) < 0) return nullptr;
  uint8_t k[32];
  // The native nonce uses the same derivation as rfc6979_general. k's bytes are wiped once
  // converted, though the returned int still holds the nonce.
  core::rfc6979_nonce_p256_sha256(d32, reinterpret_cast<const uint8_t*>(h), static_cast<size_t>(h_len), k);
  PyObject* result = be32_to_int(k);
  core::secure_wipe(k, sizeof k);
  return result;
}

PyObject* rfc6979(Frame& f, PyObject* const* args) {
  PyObject *d = args[0], *message_hash = args[1];
  if (rfc6979_is_pristine()) {
    uint8_t d32[32];
    // A d that does not fit 32 bytes, negative or too large, takes the general path, where
    // to_bytes raises the OverflowError.
    const int fits = int_to_be32(d, d32);
    if (fits < 0) return nullptr;
    if (fits) {
      PyObject* k = rfc6979_native(d32, message_hash);
      core::secure_wipe(d32, sizeof d32);
      return k;
    }
  }
  return rfc6979_general(f, d, message_hash);  // also raises the OverflowError
}

// ---------------------------------------------------------------- _sign_ecdsa_p256_sha256

constexpr int kLineSign = 160;

// Signs through the interpreter. The message is hashed twice, once for e and once for the nonce,
// because the expression calls hashlib.sha256 twice.
PyObject* sign_ecdsa_general(Frame& f, PyObject* message, PyObject* d, PyObject* deterministic) {
  const int L = kLineSign;
  // if not (1 <= private_key_d < _P256_N): raise ValueError("Invalid private key")
  f.at(L + 1);
  const int ok = in_scalar_range(d);
  if (ok < 0) return nullptr;
  if (!ok) {
    f.at(L + 2);
    return value_error("Invalid private key");
  }
  // e = int.from_bytes(hashlib.sha256(message).digest(), "big")
  f.at(L + 3);
  BRM_LET(digest, sha256_digest_general(message));
  BRM_LET(e, int_from_bytes(digest.get()));
  // k = _rfc6979_k_p256_sha256(private_key_d, hashlib.sha256(message).digest()) if deterministic else None
  f.at(L + 4);
  const int det = PyObject_IsTrue(deterministic);
  if (det < 0) return nullptr;
  Ref k;
  if (det) {
    BRM_LET(fn, lookup(n.rfc6979).release());
    BRM_LET(digest2, sha256_digest_general(message));
    k = Ref::steal(call(fn.get(), d, digest2.get()));
    if (!k) return nullptr;
  } else {
    k = Ref::borrow(Py_None);
  }
  // if k is None: raise ValueError("Non-deterministic signing is not supported")
  f.at(L + 5);
  // k is None when deterministic is false, or when a rebound nonce function returns None.
  if (k.get() == Py_None) {
    f.at(L + 6);
    return value_error("Non-deterministic signing is not supported");
  }
  // x, y = _scalar_mult(k, (_P256_GX, _P256_GY))
  f.at(L + 7);
  BRM_LET(mult, lookup(n.scalar_mult).release());
  BRM_LET(gx, lookup(n.GX).release());
  BRM_LET(gy, lookup(n.GY).release());
  BRM_LET(G, PyTuple_Pack(2, gx.get(), gy.get()));
  BRM_LET(R, call(mult.get(), k.get(), G.get()));
  PyObject* xy[2];
  if (api().unpack(R.get(), 2, xy) < 0) return nullptr;
  Ref x = Ref::steal(xy[0]), y = Ref::steal(xy[1]);
  f.at(L + 8);
  // x is None when k·G is infinity, e.g. k a multiple of n.
  if (x.get() == Py_None) {
    f.at(L + 9);
    return value_error("Failed to generate signature point");
  }
  // r = x % _P256_N
  f.at(L + 10);
  BRM_LET(order, lookup(n.N).release());
  BRM_LET(r, PyNumber_Remainder(x.get(), order.get()));
  f.at(L + 11);
  {
    const int zero = equals(r.get(), n.zero);
    if (zero < 0) return nullptr;
    if (zero) {
      f.at(L + 12);
      return value_error("Invalid signature nonce (r == 0)");
    }
  }
  // s = (_mod_inv(k, _P256_N) * (e + r * private_key_d)) % _P256_N
  f.at(L + 13);
  BRM_LET(inv_fn, lookup(n.mod_inv).release());
  BRM_LET(order2, lookup(n.N).release());
  BRM_LET(kinv, call(inv_fn.get(), k.get(), order2.get()));
  BRM_LET(rd, PyNumber_Multiply(r.get(), d));
  BRM_LET(sum, PyNumber_Add(e.get(), rd.get()));
  BRM_LET(prod, PyNumber_Multiply(kinv.get(), sum.get()));
  BRM_LET(order3, lookup(n.N).release());
  Ref s = Ref::steal(PyNumber_Remainder(prod.get(), order3.get()));
  if (!s) return nullptr;
  f.at(L + 14);
  {
    const int zero = equals(s.get(), n.zero);
    if (zero < 0) return nullptr;
    if (zero) {
      f.at(L + 15);
      return value_error("Invalid signature nonce (s == 0)");
    }
  }
  // if s > _P256_N // 2: s = _P256_N - s
  f.at(L + 16);
  {
    BRM_LET(order4, lookup(n.N).release());
    // Low-s normalisation: an s above n // 2 becomes n - s. For example, s = n - 1 becomes 1. Both
    // forms verify, but only the lower one is emitted.
    BRM_LET(half, PyNumber_FloorDivide(order4.get(), n.two));
    const int high = compare(s.get(), half.get(), Py_GT);
    if (high < 0) return nullptr;
    if (high) {
      f.at(L + 17);
      BRM_LET(order5, lookup(n.N).release());
      s = Ref::steal(PyNumber_Subtract(order5.get(), s.get()));
      if (!s) return nullptr;
    }
  }
  // return r.to_bytes(32, "big") + s.to_bytes(32, "big")
  f.at(L + 18);
  BRM_LET(rb, to_bytes32(r.get()));
  BRM_LET(sb, to_bytes32(s.get()));
  // Bytes addition joins r and s into the 64-byte signature.
  return PyNumber_Add(rb.get(), sb.get());
}

bool sign_is_pristine() {
  // The native signer needs the nonce function and everything it and _scalar_mult depend on to be
  // unchanged, plus the generator coordinates.
  return original(n.N, orig.N) && sha256_is_original() && original(n.rfc6979, orig.rfc6979) &&
         rfc6979_is_pristine() && scalar_mult_is_pristine() && original(n.GX, orig.GX) &&
         original(n.GY, orig.GY);
}

PyObject* sign_ecdsa(Frame& f, PyObject* const* args) {
  PyObject *message = args[0], *d = args[1], *deterministic = args[2];
  // The checks keep the general path's order: key range, then the message type (the general path
  // hashes before testing deterministic), then deterministic.
  if (!sign_is_pristine()) return sign_ecdsa_general(f, message, d, deterministic);
  f.at(kLineSign + 1);
  const int ok = in_scalar_range(d);
  if (ok < 0) return nullptr;
  if (!ok) {
    f.at(kLineSign + 2);
    return value_error("Invalid private key");
  }
  char* msg = nullptr;
  Py_ssize_t msg_len = 0;
  if (PyBytes_AsStringAndSize(message, &msg, &msg_len) < 0) return nullptr;
  f.at(kLineSign + 4);
  const int det = PyObject_IsTrue(deterministic);
  if (det < 0) return nullptr;
  if (!det) {
    f.at(kLineSign + 6);
    return value_error("Non-deterministic signing is not supported");
  }
  uint8_t d32[32], digest[32], k[32], sig[64];
  if (int_to_be32(d, d32) < 0) return nullptr;  // 1 <= d < n: always fits
  core::sha256(reinterpret_cast<const uint8_t*>(msg), static_cast<size_t>(msg_len), digest);
  core::rfc6979_nonce_p256_sha256(d32, digest, sizeof digest, k);
  const core::Status status = core::ecdsa_p256_sign(d32, digest, k, sig);
  core::secure_wipe(d32, sizeof d32);
  core::secure_wipe(k, sizeof k);
  // Each core status maps to the ValueError the general path raises at the matching step.
  switch (status) {
    case core::Status::kOk:
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sig), 64);
    case core::Status::kInfinity:
      f.at(kLineSign + 9);
      return value_error("Failed to generate signature point");
    case core::Status::kRZero:
      f.at(kLineSign + 12);
      return value_error("Invalid signature nonce (r == 0)");
    default:
      f.at(kLineSign + 15);
      return value_error("Invalid signature nonce (s == 0)");
  }
}

// ---------------------------------------------------------------- JWK access

constexpr int kLinePublicFromJwk = 185;
constexpr int kLinePrivateFromJwk = 196;

// jwk.get(name) != expected, for an exact dict.
int member_differs(PyObject* jwk, PyObject* name, PyObject* expected) {
  // An absent member compares as None, like jwk.get(name); a lookup error gives -1.
  PyObject* value = PyDict_GetItemWithError(jwk, name);  // borrowed
  if (value == nullptr && PyErr_Occurred()) return -1;
  return compare(value ? value : Py_None, expected, Py_NE);
}

// if jwk.get("kty") != "EC" or jwk.get("crv") != "P-256": raise ...
PyObject* check_kty_crv(Frame& f, PyObject* jwk, int line) {
  f.at(line);
  int bad = member_differs(jwk, n.kty, n.EC);
  if (bad == 0) bad = member_differs(jwk, n.crv, n.P256_name);
  if (bad < 0) return nullptr;
  if (bad) {
    f.at(line + 1);
    return value_error("Unsupported JWK key type or curve");
  }
  // A new reference to None signals success; callers steal it and test only for null.
  return Py_NewRef(Py_None);
}

// int.from_bytes(_b64url_decode(jwk[name]), "big")
PyObject* decode_member(PyObject* jwk, PyObject* name) {
  BRM_LET(decode, lookup(n.b64url_decode).release());
  BRM_LET(text, PyObject_GetItem(jwk, name));
  BRM_LET(raw, call(decode.get(), text.get()));
  // A rebound _b64url_decode may return a non-bytes value; int.from_bytes then gets it as is and
  // accepts any bytes-like object or iterable of small ints.
  if (!PyBytes_Check(raw.get())) {
    return PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyLong_Type), "from_bytes", "Os", raw.get(), "big");
  }
  return int_from_bytes(raw.get());
}

PyObject* public_key_xy_from_jwk(Frame& f, PyObject* const* args) {
  PyObject* jwk = args[0];
  const int L = kLinePublicFromJwk;
  if (!Ref::steal(check_kty_crv(f, jwk, L + 1))) return nullptr;
  // if "x" not in jwk or "y" not in jwk: raise ValueError("JWK must contain x and y")
  f.at(L + 3);
  // y is tested only when x is present; a missing member gives the message, not a KeyError.
  int has = PyDict_Contains(jwk, n.x);
  if (has > 0) has = PyDict_Contains(jwk, n.y);
  if (has < 0) return nullptr;
  if (!has) {
    f.at(L + 4);
    return value_error("JWK must contain x and y");
  }
  f.at(L + 5);
  BRM_LET(x, decode_member(jwk, n.x));
  f.at(L + 6);
  BRM_LET(y, decode_member(jwk, n.y));
  f.at(L + 7);
  return PyTuple_Pack(2, x.get(), y.get());
}

PyObject* private_key_d_from_jwk(Frame& f, PyObject* const* args) {
  PyObject* jwk = args[0];
  const int L = kLinePrivateFromJwk;
  if (!Ref::steal(check_kty_crv(f, jwk, L + 1))) return nullptr;
  f.at(L + 3);
  const int has = PyDict_Contains(jwk, n.d);
  if (has < 0) return nullptr;
  if (!has) {
    f.at(L + 4);
    return value_error("JWK must contain private key parameter d");
  }
  f.at(L + 5);
  BRM_LET(d, decode_member(jwk, n.d));
  f.at(L + 6);
  // The decoded d must lie in [1, n); e.g. a "d" of 32 zero bytes gives 0 and fails.
  const int ok = in_scalar_range(d.get());
  if (ok < 0) return nullptr;
  if (!ok) {
    f.at(L + 7);
    return value_error("Invalid private key");
  }
  f.at(L + 8);
  return d.release();
}

// ---------------------------------------------------------------- _int_to_b64url_32

constexpr int kLineIntToB64 = 210;

PyObject* int_to_b64url_32(Frame& f, PyObject* const* args) {
  PyObject* value = args[0];
  // return _b64url_encode(value.to_bytes(32, "big"))
  f.at(kLineIntToB64 + 1);
  uint8_t be[32];
  // The value is converted natively once; when it does not fit, to_bytes32 raises the
  // OverflowError that the expression would.
  const int fits = int_to_be32(value, be);
  if (fits < 0) return nullptr;
  Ref bytes;
  if (fits) {
    bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(be), 32));
  } else {
    bytes = Ref::steal(to_bytes32(value));  // raises the OverflowError
  }
  if (!bytes) return nullptr;
  BRM_LET(encode, lookup(n.b64url_encode).release());
  // The native encoder is used only when _b64url_encode and base64.urlsafe_b64encode are both
  // unchanged; bytes was still built because a rebound encoder needs it.
  if (encode.get() == orig.b64url_encode && base64_is_original(n.urlsafe_b64encode, orig.urlsafe_b64encode))
    return b64url_encode_native(be, sizeof be);
  return call(encode.get(), bytes.get());
}

// ---------------------------------------------------------------- key pairs

constexpr int kLineGenerate = 215;
constexpr int kLineGenerateJwk = 226;

PyObject* generate_es256_keypair(Frame& f, PyObject* const*) {
  const int L = kLineGenerate;
  // while True: d = secrets.randbelow(_P256_N); if 1 <= d < _P256_N: break
  Ref d;
  for (;;) {
    f.at(L + 2);
    BRM_LET(secrets, lookup(n.secrets).release());
    BRM_LET(randbelow, PyObject_GetAttr(secrets.get(), n.randbelow));
    BRM_LET(order, lookup(n.N).release());
    // secrets.randbelow(n) returns values in [0, n), so only 0 is rejected and redrawn.
    d = Ref::steal(call(randbelow.get(), order.get()));
    if (!d) return nullptr;
    f.at(L + 3);
    const int ok = in_scalar_range(d.get());
    if (ok < 0) return nullptr;
    if (ok) break;
  }
  // qx, qy = _scalar_mult(d, (_P256_GX, _P256_GY))
  f.at(L + 5);
  BRM_LET(mult, lookup(n.scalar_mult).release());
  BRM_LET(gx, lookup(n.GX).release());
  BRM_LET(gy, lookup(n.GY).release());
  BRM_LET(G, PyTuple_Pack(2, gx.get(), gy.get()));
  BRM_LET(Q, call(mult.get(), d.get(), G.get()));
  PyObject* xy[2];
  if (api().unpack(Q.get(), 2, xy) < 0) return nullptr;
  Ref qx = Ref::steal(xy[0]), qy = Ref::steal(xy[1]);
  // if qx is None or qy is None: raise ValueError("Failed to generate keypair")
  f.at(L + 6);
  // Either coordinate None means d·G was infinity.
  if (qx.get() == Py_None || qy.get() == Py_None) {
    f.at(L + 7);
    return value_error("Failed to generate keypair");
  }
  // return d, (qx, qy)
  f.at(L + 8);
  BRM_LET(point, PyTuple_Pack(2, qx.get(), qy.get()));
  return PyTuple_Pack(2, d.get(), point.get());
}

PyObject* generate_es256_keypair_jwk(Frame& f, PyObject* const* args) {
  // Unlike the truth test used for kid elsewhere, kid here is added whenever it is not None, so an
  // empty string is still stored.
  PyObject* kid = args[0];
  const int L = kLineGenerateJwk;
  // d, (qx, qy) = generate_es256_keypair()
  f.at(L + 1);
  BRM_LET(pair, call_global(n.generate_keypair));
  PyObject* dq[2];
  if (api().unpack(pair.get(), 2, dq) < 0) return nullptr;
  Ref d = Ref::steal(dq[0]), q = Ref::steal(dq[1]);
  PyObject* xy[2];
  if (api().unpack(q.get(), 2, xy) < 0) return nullptr;
  Ref qx = Ref::steal(xy[0]), qy = Ref::steal(xy[1]);
  // public = {"kty": "EC", "crv": "P-256", "x": _int_to_b64url_32(qx), "y": _int_to_b64url_32(qy)}
  f.at(L + 2);
  BRM_LET(x_text, call_global(n.int_to_b64url, qx.get()));
  BRM_LET(y_text, call_global(n.int_to_b64url, qy.get()));
  BRM_LET(pub, PyDict_New());
  if (PyDict_SetItem(pub.get(), n.kty, n.EC) < 0 || PyDict_SetItem(pub.get(), n.crv, n.P256_name) < 0 ||
      PyDict_SetItem(pub.get(), n.x, x_text.get()) < 0 || PyDict_SetItem(pub.get(), n.y, y_text.get()) < 0)
    return nullptr;
  // private = dict(public); private["d"] = _int_to_b64url_32(d)
  f.at(L + 8);
  // The private record starts as a copy of the public one, so it holds the same kty, crv, x and y
  // before d is added.
  BRM_LET(priv, PyDict_Copy(pub.get()));
  f.at(L + 9);
  {
    BRM_LET(d_text, call_global(n.int_to_b64url, d.get()));
    if (PyDict_SetItem(priv.get(), n.d, d_text.get()) < 0) return nullptr;
  }
  // if kid is not None: public["kid"] = kid; private["kid"] = kid
  f.at(L + 10);
  if (kid != Py_None) {
    f.at(L + 11);
    if (PyDict_SetItem(pub.get(), n.kid, kid) < 0) return nullptr;
    f.at(L + 12);
    if (PyDict_SetItem(priv.get(), n.kid, kid) < 0) return nullptr;
  }
  // return private, public
  f.at(L + 13);
  return PyTuple_Pack(2, priv.get(), pub.get());
}

// ---------------------------------------------------------------- compact tokens

constexpr int kLineSignJwt = 241;
constexpr int kLineSignJwtWithJwk = 258;
constexpr int kLineVerifyJwt = 263;

// json.dumps(obj, separators=(",", ":"), sort_keys=True).encode("utf-8")
//
// `json.dumps` with those settings builds a fresh encoder object on every
// call; its result comes from the interpreter's C encoder made with
// (markers, default, encode_basestring_ascii, None, ":", ",", True, False,
// True).  While `json` and the pieces `dumps` uses are the originals, one
// such C encoder is kept and reused: same text, a fraction of the cost.  Its
// circular-reference markers must start empty, so after any failure it is
// dropped and made again.
struct CachedJsonEncoder {
  // The identities of `json`, its `dumps` and its `JSONEncoder` as bound when the module body ran;
  // a cached encoder is used only while all three are unchanged.
  PyObject* json_module = nullptr;  // the `json` module and the objects that
  PyObject* dumps = nullptr;        // its `dumps` relies on, as they were
  PyObject* encoder_class = nullptr;
  PyObject* encoder = nullptr;  // the C encoder, or null until made
  // The markers dict the cached encoder uses for cycle detection; it must be empty for the encoder
  // to be reused.
  PyObject* markers = nullptr;
} g_json;

bool json_is_original(PyObject* json) {
  if (json != g_json.json_module) return false;
  return attr_is_original(json, n.dumps, g_json.dumps) &&
         attr_is_original(json, n.JSONEncoder, g_json.encoder_class);
}

void drop_json_encoder() {
  // Both references are released together, so the encoder and its markers are always rebuilt as a
  // pair.
  Py_CLEAR(g_json.encoder);
  Py_CLEAR(g_json.markers);
}

// The C encoder for compact, key-sorted ASCII JSON, or null (no error) when
// the interpreter offers none.
PyObject* json_encoder() {
  // Reused only while markers is empty; an encoder left with markers after an interrupted call is
  // dropped and rebuilt.
  if (g_json.encoder != nullptr && PyDict_Size(g_json.markers) == 0) return g_json.encoder;
  drop_json_encoder();
  Ref encoder_module = Ref::steal(PyImport_ImportModule("json.encoder"));
  if (!encoder_module) return nullptr;
  Ref make = Ref::steal(PyObject_GetAttrString(encoder_module.get(), "c_make_encoder"));
  Ref ascii = Ref::steal(PyObject_GetAttrString(encoder_module.get(), "encode_basestring_ascii"));
  if (!make || !ascii) return nullptr;
  // c_make_encoder is None when the C accelerator is absent; null is returned with no error, so
  // the caller falls back to json.dumps.
  if (make.get() == Py_None) return nullptr;
  // default comes from a fresh JSONEncoder instance, so unserialisable objects raise the same
  // TypeError as json.dumps.
  Ref prototype = Ref::steal(PyObject_CallNoArgs(g_json.encoder_class));
  Ref default_fn = prototype ? Ref::steal(PyObject_GetAttrString(prototype.get(), "default")) : Ref();
  Ref markers = Ref::steal(PyDict_New());
  if (!default_fn || !markers) return nullptr;
  PyObject* encoder = PyObject_CallFunction(make.get(), "OOOOssOOO", markers.get(), default_fn.get(), ascii.get(),
                                            Py_None, ":", ",", Py_True, Py_False, Py_True);
  if (encoder == nullptr) return nullptr;
  g_json.encoder = encoder;
  g_json.markers = markers.release();
  return encoder;
}

PyObject* json_bytes(PyObject* obj) {
  BRM_LET(json, lookup(n.json).release());
  if (json_is_original(json.get())) {
    PyObject* encoder = json_encoder();  // borrowed
    if (encoder == nullptr && PyErr_Occurred()) return nullptr;
    if (encoder != nullptr) {
      // The encoder is called with the object and indent level 0; it returns text chunks that are
      // joined with "".
      Ref chunks = Ref::steal(call(encoder, obj, n.zero));
      Ref text = chunks ? Ref::steal(PyUnicode_Join(n.empty, chunks.get())) : Ref();
      if (!text) {
        // After any failure the encoder may hold markers from the aborted walk, so it is dropped.
        drop_json_encoder();
        return nullptr;
      }
      return PyUnicode_AsUTF8String(text.get());
    }
  }
  BRM_LET(dumps, PyObject_GetAttr(json.get(), n.dumps));
  // argv[0] is scratch space that PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to overwrite;
  // the call passes one positional argument plus the separators and sort_keys keywords.
  PyObject* argv[] = {nullptr, obj, n.sep_tuple, Py_True};
  BRM_LET(kwnames, PyTuple_Pack(2, n.separators, n.sort_keys));
  BRM_LET(text, PyObject_Vectorcall(dumps.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  return call_method(text.get(), n.encode, n.utf8);
}

// H + "." + P [+ "." + S]
PyObject* join_dot(std::initializer_list<PyObject*> parts) {
  BRM_LET(list, PyList_New(0));
  for (PyObject* p : parts)
    if (PyList_Append(list.get(), p) < 0) return nullptr;
  // Joins with "." and raises if any part is not str.
  return PyUnicode_Join(n.dot, list.get());
}

PyObject* sign_es256_jwt(Frame& f, PyObject* const* args) {
  PyObject *payload = args[0], *d = args[1], *header = args[2];
  const int L = kLineSignJwt;
  // jwt_header = {"alg": "ES256", "typ": "JWT"}
  f.at(L + 1);
  BRM_LET(jwt_header, PyDict_New());
  if (PyDict_SetItem(jwt_header.get(), n.alg, n.ES256) < 0 || PyDict_SetItem(jwt_header.get(), n.typ, n.JWT) < 0)
    return nullptr;
  // if header: jwt_header.update(header)
  f.at(L + 2);
  // `if header:` is a dict's truth test: None and an empty dict skip the update. A header may
  // override typ, or alg, which is rejected next.
  if (header != Py_None && PyDict_Size(header) > 0) {
    f.at(L + 3);
    if (PyDict_Update(jwt_header.get(), header) < 0) return nullptr;
  }
  // if jwt_header.get("alg") != "ES256": raise ValueError("Header alg must be ES256")
  f.at(L + 4);
  // For example, header {"alg": "HS256"} fails here. Header {"kid": "k"} gives {"alg", "typ",
  // "kid"}, serialised with sorted keys.
  const int bad = member_differs(jwt_header.get(), n.alg, n.ES256);
  if (bad < 0) return nullptr;
  if (bad) {
    f.at(L + 5);
    return value_error("Header alg must be ES256");
  }
  f.at(L + 6);
  BRM_LET(header_json, json_bytes(jwt_header.get()));
  f.at(L + 7);
  BRM_LET(payload_json, json_bytes(payload));
  f.at(L + 8);
  BRM_LET(H, call_global(n.b64url_encode, header_json.get()));
  f.at(L + 9);
  BRM_LET(P, call_global(n.b64url_encode, payload_json.get()));
  f.at(L + 10);
  BRM_LET(hp, join_dot({H.get(), P.get()}));
  BRM_LET(signing_input, call_method(hp.get(), n.encode, n.ascii));
  // signature = _sign_ecdsa_p256_sha256(signing_input, private_key_d, deterministic=True)
  f.at(L + 11);
  BRM_LET(sign_fn, lookup(n.sign_ecdsa).release());
  // deterministic=True is passed as a keyword through vectorcall.
  PyObject* argv[] = {nullptr, signing_input.get(), d, Py_True};
  BRM_LET(kwnames, PyTuple_Pack(1, n.deterministic));
  BRM_LET(signature,
          PyObject_Vectorcall(sign_fn.get(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  f.at(L + 12);
  BRM_LET(S, call_global(n.b64url_encode, signature.get()));
  return join_dot({H.get(), P.get(), S.get()});
}

PyObject* sign_es256_jwt_with_jwk(Frame& f, PyObject* const* args) {
  PyObject *payload = args[0], *jwk = args[1], *header = args[2];
  // d = private_key_d_from_jwk(jwk)
  f.at(kLineSignJwtWithJwk + 1);
  // The private scalar is extracted and range-checked before sign_es256_jwt is looked up.
  BRM_LET(d, call_global(n.private_from_jwk, jwk));
  // return sign_es256_jwt(payload, d, header=header)
  f.at(kLineSignJwtWithJwk + 2);
  BRM_LET(sign_fn, lookup(n.sign_jwt).release());
  PyObject* argv[] = {nullptr, payload, d.get(), header};
  BRM_LET(kwnames, PyTuple_Pack(1, n.header));
  return PyObject_Vectorcall(sign_fn.get(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
}

// json.loads(_b64url_decode(segment))
PyObject* decode_segment(PyObject* segment) {
  BRM_LET(raw, call_global(n.b64url_decode, segment));
  BRM_LET(json, lookup(n.json).release());
  BRM_LET(loads, PyObject_GetAttr(json.get(), n.loads));
  return call(loads.get(), raw.get());
}

// obj.get(name), through the object's own `get`.
PyObject* get_member(PyObject* obj, PyObject* name) { return call_method(obj, n.get, name); }

// int(payload[name]) when `name in payload`; returns a new int, or None when
// the claim is absent.
PyObject* time_claim(PyObject* payload, PyObject* name, int& present) {
  // absent gives None with present 0; a present claim goes through int(), so 1.9 becomes 1 and
  // "10" becomes 10.
  present = PySequence_Contains(payload, name);
  if (present <= 0) return present < 0 ? nullptr : Py_NewRef(Py_None);
  BRM_LET(value, PyObject_GetItem(payload, name));
  return PyNumber_Long(value.get());
}

PyObject* verify_es256_jwt(Frame& f, PyObject* const* args) {
  PyObject *token = args[0], *public_key_xy = args[1], *expected_iss = args[2], *expected_aud = args[3],
           *leeway = args[4];
  const int L = kLineVerifyJwt;
  // header_b64, payload_b64, signature_b64 = token.split(".")
  f.at(L + 1);
  // maxsplit -1 splits at every dot; unpack then raises unless there are exactly three segments.
  BRM_LET(parts, PyUnicode_Split(token, n.dot, -1));
  PyObject* seg[3];
  if (api().unpack(parts.get(), 3, seg) < 0) return nullptr;
  Ref h64 = Ref::steal(seg[0]), p64 = Ref::steal(seg[1]), s64 = Ref::steal(seg[2]);
  f.at(L + 2);
  BRM_LET(header, decode_segment(h64.get()));
  f.at(L + 3);
  BRM_LET(payload, decode_segment(p64.get()));
  f.at(L + 4);
  Ref signature = Ref::steal(call_global(n.b64url_decode, s64.get()));
  if (!signature) return nullptr;
  // if len(signature) != 64: signature = _der_ecdsa_signature_to_raw64(signature)
  f.at(L + 5);
  const Py_ssize_t sig_len = PyObject_Length(signature.get());
  if (sig_len < 0) return nullptr;
  // Any length other than 64 is taken as DER and converted, which raises ValueError for malformed
  // input.
  if (sig_len != 64) {
    f.at(L + 6);
    signature = Ref::steal(call_global(n.der_to_raw, signature.get()));
    if (!signature) return nullptr;
  }
  // if header.get("alg") != "ES256": raise ValueError("Unexpected alg")
  f.at(L + 7);
  {
    BRM_LET(alg, get_member(header.get(), n.alg));
    const int bad = compare(alg.get(), n.ES256, Py_NE);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 8);
      return value_error("Unexpected alg");
    }
  }
  // typ = header.get("typ"); if typ is not None and typ != "JWT": raise ValueError("Unexpected typ")
  f.at(L + 9);
  {
    BRM_LET(typ, get_member(header.get(), n.typ));
    int bad = 0;
    // A missing typ is accepted; any present value other than "JWT" is not.
    if (typ.get() != Py_None) bad = compare(typ.get(), n.JWT, Py_NE);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 10);
      return value_error("Unexpected typ");
    }
  }
  // if not _verify_ecdsa_p256_sha256((header_b64 + "." + payload_b64).encode("ascii"), signature, public_key_xy)
  f.at(L + 11);
  {
    BRM_LET(hp, join_dot({h64.get(), p64.get()}));
    BRM_LET(signing_input, call_method(hp.get(), n.encode, n.ascii));
    // The signature is checked before any claim, so an unsigned payload's claims are never judged.
    BRM_LET(ok, call_global(n.verify_ecdsa, signing_input.get(), signature.get(), public_key_xy));
    const int good = PyObject_IsTrue(ok.get());
    if (good < 0) return nullptr;
    if (!good) {
      f.at(L + 12);
      return value_error("Invalid signature");
    }
  }
  // now = int(time.time())
  f.at(L + 13);
  BRM_LET(time_mod, lookup(n.time).release());
  BRM_LET(now_float, call_method(time_mod.get(), n.time));
  // time.time() is truncated toward zero with int().
  BRM_LET(now, PyNumber_Long(now_float.get()));
  // if "exp" in payload and now > int(payload["exp"]) + leeway_seconds: "Token expired"
  int present = 0;
  f.at(L + 14);
  {
    BRM_LET(exp, time_claim(payload.get(), n.exp, present));
    if (present) {
      f.at(L + 15);
      // With exp = 100 and leeway 30, now = 131 fails and now = 130 passes.
      BRM_LET(limit, PyNumber_Add(exp.get(), leeway));
      const int late = compare(now.get(), limit.get(), Py_GT);
      if (late < 0) return nullptr;
      if (late) {
        f.at(L + 16);
        return value_error("Token expired");
      }
    }
  }
  // if "nbf" in payload and now + leeway_seconds < int(payload["nbf"]): "Token not yet valid"
  f.at(L + 17);
  {
    BRM_LET(nbf, time_claim(payload.get(), n.nbf, present));
    if (present) {
      f.at(L + 18);
      BRM_LET(shifted, PyNumber_Add(now.get(), leeway));
      // With nbf = 100 and leeway 30, now = 69 fails and now = 70 passes.
      const int early = compare(shifted.get(), nbf.get(), Py_LT);
      if (early < 0) return nullptr;
      if (early) {
        f.at(L + 19);
        return value_error("Token not yet valid");
      }
    }
  }
  // if "iat" in payload and int(payload["iat"]) > now + leeway_seconds: "Invalid iat"
  f.at(L + 20);
  {
    BRM_LET(iat, time_claim(payload.get(), n.iat, present));
    if (present) {
      f.at(L + 21);
      BRM_LET(shifted, PyNumber_Add(now.get(), leeway));
      // iat further in the future than the leeway allows is rejected: iat = 131 with now = 100 and
      // leeway 30 fails.
      const int future = compare(iat.get(), shifted.get(), Py_GT);
      if (future < 0) return nullptr;
      if (future) {
        f.at(L + 22);
        return value_error("Invalid iat");
      }
    }
  }
  // if expected_iss is not None and payload.get("iss") != expected_iss: "Invalid issuer"
  f.at(L + 23);
  if (expected_iss != Py_None) {
    BRM_LET(iss, get_member(payload.get(), n.iss));
    const int bad = compare(iss.get(), expected_iss, Py_NE);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 24);
      return value_error("Invalid issuer");
    }
  }
  // Audience: an equal text, or a list holding the expected value.
  f.at(L + 25);
  if (expected_aud != Py_None) {
    f.at(L + 26);
    BRM_LET(aud, get_member(payload.get(), n.aud));
    int ok = 0;
    // aud must be a str equal to the expected value, or a list holding it; a missing aud (None) or
    // any other type fails.
    if (PyUnicode_Check(aud.get())) {
      f.at(L + 28);
      ok = compare(aud.get(), expected_aud, Py_EQ);
    } else if (PyList_Check(aud.get())) {
      f.at(L + 31);
      ok = PySequence_Contains(aud.get(), expected_aud);
    }
    if (ok < 0) return nullptr;
    if (!ok) return value_error("Invalid audience");
  }
  f.at(L + 35);
  return payload.release();
}

// ---------------------------------------------------------------- module

const Param kTextParam[] = {{"text", ArgKind::kStr, "str"}};
const Param kDataParam[] = {{"data", ArgKind::kBytes, "bytes"}};
const Param kModInvParams[] = {{"value", ArgKind::kInt, "int"}, {"modulus", ArgKind::kInt, "int"}};
const Param kPointParam[] = {{"point", ArgKind::kAny, nullptr}};
const Param kPointAddParams[] = {{"p1", ArgKind::kAny, nullptr}, {"p2", ArgKind::kAny, nullptr}};
const Param kScalarMultParams[] = {{"k", ArgKind::kInt, "int"}, {"point", ArgKind::kAny, nullptr}};
const Param kVerifyParams[] = {{"message", ArgKind::kBytes, "bytes"},
                               {"signature", ArgKind::kBytes, "bytes"},
                               {"public_key_xy", ArgKind::kAny, nullptr}};
const Param kDerParams[] = {{"signature", ArgKind::kBytes, "bytes"}};
const Param kRfc6979Params[] = {{"private_key_d", ArgKind::kInt, "int"}, {"message_hash", ArgKind::kBytes, "bytes"}};
const Param kSignParams[] = {{"message", ArgKind::kBytes, "bytes"},
                             {"private_key_d", ArgKind::kInt, "int"},
                             {"deterministic", ArgKind::kAny, "bool"}};
const Param kJwkParam[] = {{"jwk", ArgKind::kDict, "dict"}};
const Param kValueParam[] = {{"value", ArgKind::kInt, "int"}};
const Param kKidParam[] = {{"kid", ArgKind::kStrOrNone, "str | None"}};
const Param kSignJwtParams[] = {{"payload", ArgKind::kDict, "dict"},
                                {"private_key_d", ArgKind::kInt, "int"},
                                {"header", ArgKind::kDictOrNone, "dict | None"}};
const Param kSignJwtJwkParams[] = {{"payload", ArgKind::kDict, "dict"},
                                   {"jwk", ArgKind::kDict, "dict"},
                                   {"header", ArgKind::kDictOrNone, "dict | None"}};
const Param kVerifyJwtParams[] = {{"token", ArgKind::kStr, "str"},
                                  {"public_key_xy", ArgKind::kAny, nullptr},
                                  {"expected_iss", ArgKind::kAny, nullptr},
                                  {"expected_aud", ArgKind::kAny, nullptr},
                                  {"leeway_seconds", ArgKind::kInt, "int"}};

// Functions in source order, with the number of trailing parameters that
// have defaults.
struct FunctionDef {
  FuncSpec spec;
  int ndefaults;
};

// Bound in this order by body; ndefaults counts trailing parameters whose default values come from
// defaults_for.
const FunctionDef kFunctions[] = {
    {{"_b64url_decode", "_b64url_decode", kLineB64Decode, kTextParam, 1, "bytes", b64url_decode}, 0},
    {{"_b64url_encode", "_b64url_encode", kLineB64Encode, kDataParam, 1, "str", b64url_encode_body}, 0},
    {{"_mod_inv", "_mod_inv", kLineModInv, kModInvParams, 2, "int", mod_inv}, 0},
    {{"_is_on_curve", "_is_on_curve", kLineIsOnCurve, kPointParam, 1, nullptr, is_on_curve}, 0},
    {{"_point_add", "_point_add", kLinePointAdd, kPointAddParams, 2, nullptr, point_add}, 0},
    {{"_scalar_mult", "_scalar_mult", kLineScalarMult, kScalarMultParams, 2, nullptr, scalar_mult}, 0},
    {{"_verify_ecdsa_p256_sha256", "_verify_ecdsa_p256_sha256", kLineVerify, kVerifyParams, 3, nullptr,
      verify_ecdsa},
     0},
    {{"_der_ecdsa_signature_to_raw64", "_der_ecdsa_signature_to_raw64", kLineDer, kDerParams, 1, "bytes",
      der_to_raw},
     0},
    {{"_rfc6979_k_p256_sha256", "_rfc6979_k_p256_sha256", kLineRfc6979, kRfc6979Params, 2, "int", rfc6979}, 0},
    {{"_sign_ecdsa_p256_sha256", "_sign_ecdsa_p256_sha256", kLineSign, kSignParams, 3, "bytes", sign_ecdsa}, 1},
    {{"public_key_xy_from_jwk", "public_key_xy_from_jwk", kLinePublicFromJwk, kJwkParam, 1, nullptr,
      public_key_xy_from_jwk},
     0},
    {{"private_key_d_from_jwk", "private_key_d_from_jwk", kLinePrivateFromJwk, kJwkParam, 1, "int",
      private_key_d_from_jwk},
     0},
    {{"_int_to_b64url_32", "_int_to_b64url_32", kLineIntToB64, kValueParam, 1, "str", int_to_b64url_32}, 0},
    {{"generate_es256_keypair", "generate_es256_keypair", kLineGenerate, nullptr, 0, "tuple[int, tuple[int, int]]",
      generate_es256_keypair},
     0},
    {{"generate_es256_keypair_jwk", "generate_es256_keypair_jwk", kLineGenerateJwk, kKidParam, 1,
      "tuple[dict, dict]", generate_es256_keypair_jwk},
     1},
    {{"sign_es256_jwt", "sign_es256_jwt", kLineSignJwt, kSignJwtParams, 3, "str", sign_es256_jwt}, 1},
    {{"sign_es256_jwt_with_jwk", "sign_es256_jwt_with_jwk", kLineSignJwtWithJwk, kSignJwtJwkParams, 3, "str",
      sign_es256_jwt_with_jwk},
     1},
    {{"verify_es256_jwt", "verify_es256_jwt", kLineVerifyJwt, kVerifyJwtParams, 5, nullptr, verify_es256_jwt}, 3},
};

// Parses a base-16 literal; null on failure, which rt::bind then sees.
PyObject* hex_int(const char* hex) { return PyLong_FromString(hex, nullptr, 16); }

int build_constants() {
#define BRM_INTERN(field, text) n.field = intern(text);
  BRM_JWT_NAMES(BRM_INTERN)
#undef BRM_INTERN
  n.eq_bytes = PyBytes_FromString("=");
  n.empty = PyUnicode_FromString("");
  n.minus_one = PyLong_FromLong(-1);
  n.zero = PyLong_FromLong(0);
  n.one = PyLong_FromLong(1);
  n.two = PyLong_FromLong(2);
  n.three = PyLong_FromLong(3);
  n.thirty_two = PyLong_FromLong(32);
  n.sep_tuple = Py_BuildValue("(ss)", ",", ":");
  // Scans Names as a flat PyObject* array to find any failed allocation.
  const PyObject* const* all = reinterpret_cast<PyObject* const*>(&n);
  for (size_t i = 0; i < sizeof n / sizeof(PyObject*); ++i)
    if (all[i] == nullptr) return -1;
  return 0;
}

// A strong reference to what `name` holds right now.
PyObject* own(PyObject* name) {
  PyObject* v = nullptr;
  // PyDict_GetItemRef gives 0 for a missing key, turned into a SystemError here, and -1 with an
  // error already set; either way null is returned.
  if (PyDict_GetItemRef(g_ctx->globals, name, &v) == 0)
    PyErr_Format(PyExc_SystemError, "module-level name %U missing", name);
  return v;
}

// Default values: `deterministic=True`, `kid=None`, `header=None`,
// `expected_iss=None, expected_aud=None, leeway_seconds=30`.
PyObject* defaults_for(const FunctionDef& def) {
  if (def.ndefaults == 0) return nullptr;
  // Functions are told apart by their body pointer: sign gets (True,), verify gets (None, None,
  // 30), and the others (None,).
  if (def.spec.body == sign_ecdsa) return PyTuple_Pack(1, Py_True);
  if (def.spec.body == verify_es256_jwt) return Py_BuildValue("(OOi)", Py_None, Py_None, 30);
  return PyTuple_Pack(1, Py_None);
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
    // _P256_A is computed from the _P256_P just bound, by looking it up rather than reusing the
    // parsed value.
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
  for (const FunctionDef& def : kFunctions) {
    Ref defaults = Ref::steal(defaults_for(def));
    if (def.ndefaults && !defaults) return -1;
    if (rt::bind_function(f, def.spec, defaults.get()) < 0) return -1;
  }
  // Remember the module's own objects for the fast paths' identity tests.
  orig = Originals{own(n.INF), own(n.P), own(n.A), own(n.B), own(n.N), own(n.GX), own(n.GY),
                   own(n.mod_inv), own(n.is_on_curve), own(n.point_add), own(n.scalar_mult),
                   own(n.b64url_encode), own(n.rfc6979), own(n.base64), nullptr, nullptr,
                   own(n.hashlib), nullptr, own(n.hmac), nullptr};
  for (PyObject* o : {orig.INF, orig.P, orig.A, orig.B, orig.N, orig.GX, orig.GY, orig.mod_inv, orig.is_on_curve,
                      orig.point_add, orig.scalar_mult, orig.b64url_encode, orig.rfc6979, orig.base64,
                      orig.hashlib, orig.hmac})
    if (o == nullptr) return -1;
  orig.urlsafe_b64encode = PyObject_GetAttr(orig.base64, n.urlsafe_b64encode);
  orig.urlsafe_b64decode = PyObject_GetAttr(orig.base64, n.urlsafe_b64decode);
  orig.sha256 = PyObject_GetAttr(orig.hashlib, n.sha256);
  orig.hmac_new = PyObject_GetAttr(orig.hmac, n.new_);
  g_json.json_module = own(n.json);
  if (g_json.json_module == nullptr) return -1;
  g_json.dumps = PyObject_GetAttr(g_json.json_module, n.dumps);
  g_json.encoder_class = PyObject_GetAttrString(g_json.json_module, "JSONEncoder");
  if (!g_json.dumps || !g_json.encoder_class) return -1;
  // Any attribute fetch that failed makes module execution fail.
  return orig.urlsafe_b64encode && orig.urlsafe_b64decode && orig.sha256 && orig.hmac_new ? 0 : -1;
}

rt::ModuleDesc g_desc = {
    {"jwt_es256", "brelmorpro.jwt_es256", "brelmorpro/jwt_es256.py", nullptr, nullptr, {}},
    true,
    build_constants,
    body,
};

struct ContextInit {
  // Runs at static initialisation, so g_ctx points into g_desc before the module can be created.
  ContextInit() { g_ctx = &g_desc.ctx; }
} g_context_init;

}  // namespace
}  // namespace brm::mod

BRM_DEFINE_MODULE(jwt_es256, ::brm::mod::g_desc)
