// JWK access (`public_key_xy_from_jwk`, `private_key_d_from_jwk`,
// `_int_to_b64url_32`): a record's "x", "y" and "d" are unpadded Base64url
// of 32-byte big-endian integers.
#include "modules/jwt_es256/jwt_es256.h"

namespace brm::mod::jwt {

// ---------------------------------------------------------------- JWK access

// jwk.get(name) != expected, for an exact dict.
int member_differs(PyObject* jwk, PyObject* name, PyObject* expected) {
  // PyDict_GetItemWithError returns null both for a missing key and on error, so PyErr_Occurred
  // tells them apart; a missing member then compares as None, just as jwk.get(name) would.
  PyObject* value = PyDict_GetItemWithError(jwk, name);  // borrowed
  if (value == nullptr && PyErr_Occurred()) return -1;
  return compare(value ? value : Py_None, expected, Py_NE);
}

// if jwk.get("kty") != "EC" or jwk.get("crv") != "P-256": raise ...
PyObject* check_kty_crv(Frame& f, PyObject* jwk, int line) {
  f.at(line);
  int bad = member_differs(jwk, n.kty, n.EC);
  // The crv test runs only when kty matched (bad == 0), as the `or` stops early; a -1 from the
  // first test also skips it.
  if (bad == 0) bad = member_differs(jwk, n.crv, n.P256_name);
  if (bad < 0) return nullptr;
  if (bad) {
    // The raise is reported one line below the test, where the source puts it.
    f.at(line + 1);
    return value_error("Unsupported JWK key type or curve");
  }
  // Success is a new reference to None, so callers tell success (non-null) from a raised error
  // (null).
  return Py_NewRef(Py_None);
}

// int.from_bytes(_b64url_decode(jwk[name]), "big")
PyObject* decode_member(PyObject* jwk, PyObject* name) {
  // `_b64url_decode` is looked up at each call, so a replacement bound in the module is used.
  BRM_LET(decode, lookup(n.b64url_decode).release());
  BRM_LET(text, PyObject_GetItem(jwk, name));
  BRM_LET(raw, call(decode.get(), text.get()));
  // A replaced decoder may return something other than bytes; int.from_bytes is then called
  // through the interpreter so it accepts or raises exactly as it would there, while real bytes
  // take the native int_from_bytes.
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
  // has ends as 1 only when both members are present; y is tested only after x is found, and -1
  // from either test is an error.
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
  // in_scalar_range gives 1 for 1 <= d < _P256_N, 0 outside it, and -1 on error.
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

PyObject* int_to_b64url_32(Frame& f, PyObject* const* args) {
  PyObject* value = args[0];
  // return _b64url_encode(value.to_bytes(32, "big"))
  f.at(kLineIntToB64 + 1);
  uint8_t be[32];
  // be is filled only when fits is positive; a negative result is a raised error.
  const int fits = int_to_be32(value, be);
  if (fits < 0) return nullptr;
  Ref bytes;
  if (fits) {
    bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(be), 32));
  } else {
    // A value outside 32 bytes, such as a negative or a 33-byte integer, goes through the
    // interpreter's to_bytes so that the caller sees its own OverflowError.
    bytes = Ref::steal(to_bytes32(value));  // raises the OverflowError
  }
  if (!bytes) return nullptr;
  BRM_LET(encode, lookup(n.b64url_encode).release());
  // Only when `_b64url_encode` and base64.urlsafe_b64encode are still the module's originals are
  // the 32 octets encoded natively, giving the same text the call would.
  if (encode.get() == orig.b64url_encode && base64_is_original(n.urlsafe_b64encode, orig.urlsafe_b64encode))
    return b64url_encode_native(be, sizeof be);
  return call(encode.get(), bytes.get());
}

}  // namespace brm::mod::jwt
