// The keys a build trusts: PEM public keys and JWK (Set) files to points
// and key identifiers (see trusted_keys.h).
#include "modules/trusted_keys.h"

#include "core/p256.h"
#include "core/sha256.h"
#include "modules/codec_util.h"

#include <cstring>

namespace brm::mod::keys {
namespace {

std::string b64url(const uint8_t* data, size_t size) {
  std::string text(b64_encoded_size(size, false), '\0');
  b64_encode_ct(data, size, B64Alphabet::kUrl, false, text.data());
  return text;
}

// ValueError "<file>: <message>".
int fail(PyObject* path, const char* message) {
  PyErr_Format(PyExc_ValueError, "%S: %s", path, message);
  return -1;
}

// The same, keeping the error that was raised as the message's end:
// "<file>: <what>: <error>".
int fail_with_error(PyObject* path, const char* what) {
  PyObject* error = PyErr_GetRaisedException();
  Ref text = Ref::steal(PyObject_Str(error));
  if (!text) {
    PyErr_Clear();
    text = Ref::steal(PyUnicode_FromString("?"));
  }
  PyErr_Format(PyExc_ValueError, "%S: %s: %S", path, what, text.get());
  PyObject* mine = PyErr_GetRaisedException();
  PyException_SetCause(mine, error);  // steals `error`
  PyErr_SetRaisedException(mine);
  return -1;
}

// The point (qx, qy) of `xy`, a pair of ints, as 64 bytes; -1 when the
// numbers do not fit (not a P-256 point).
int point_bytes(PyObject* xy, uint8_t point[64]) {
  PyObject *x, *y;
  if (!int_pair(xy, &x, &y)) return 0;
  const int x_fits = int_to_be32(x, point);
  if (x_fits != 1) return x_fits;
  return int_to_be32(y, point + 32);
}

// One JWK record (a dict) of a JWK file: a P-256 public key.
int add_jwk(ModuleContext& m, PyObject* path, PyObject* jwk, KeyRing& ring) {
  if (!PyDict_Check(jwk)) return fail(path, "a key of the JWK Set is not a JSON object");
  PyObject* d = nullptr;
  if (PyDict_GetItemStringRef(jwk, "d", &d) < 0) return -1;
  if (d != nullptr) {
    Py_DECREF(d);
    return fail(path, "holds a private key (\"d\"); give the public key only");
  }
  Ref xy_from_jwk = Ref::steal(import_name(m, ".jwt_es256", "public_key_xy_from_jwk"));
  if (!xy_from_jwk) return -1;
  Ref xy = Ref::steal(call(xy_from_jwk.get(), jwk));
  if (!xy) return fail_with_error(path, "not a P-256 public key");
  TrustedKey key;
  const int fits = point_bytes(xy.get(), key.point);
  if (fits < 0) return -1;
  if (fits == 0 || !core::p256_is_on_curve_vartime(key.point, key.point + 32))
    return fail(path, "a key of the JWK Set is not a point of P-256");
  PyObject* kid = nullptr;
  if (PyDict_GetItemStringRef(jwk, "kid", &kid) < 0) return -1;
  key.kid = Ref::steal(kid);
  if (key.kid && !PyUnicode_Check(key.kid.get())) return fail(path, "a \"kid\" of the JWK Set is not a text");
  if (!key.kid) {
    const std::string print = thumbprint(key.point);
    key.kid = Ref::steal(PyUnicode_FromStringAndSize(print.data(), static_cast<Py_ssize_t>(print.size())));
    if (!key.kid) return -1;
  }
  ring.keys.push_back(std::move(key));
  return 0;
}

// A JSON file: a JWK Set ({"keys": [...]}) or one JWK.
int add_jwk_file(ModuleContext& m, PyObject* path, PyObject* text, KeyRing& ring) {
  Ref json = Ref::steal(PyImport_ImportModule("json"));
  if (!json) return -1;
  Ref loads = Ref::steal(PyObject_GetAttrString(json.get(), "loads"));
  if (!loads) return -1;
  Ref document = Ref::steal(call(loads.get(), text));
  if (!document) return fail_with_error(path, "not a PEM public key, and not JSON");
  if (!PyDict_Check(document.get())) return fail(path, "neither a JWK Set nor a JWK");
  PyObject* keys = nullptr;
  if (PyDict_GetItemStringRef(document.get(), "keys", &keys) < 0) return -1;
  Ref owned = Ref::steal(keys);
  if (!owned) return add_jwk(m, path, document.get(), ring);
  if (!PyList_Check(keys)) return fail(path, "\"keys\" of the JWK Set is not a list");
  if (PyList_Size(keys) == 0) return fail(path, "the JWK Set holds no key");
  for (Py_ssize_t i = 0; i < PyList_Size(keys); ++i) {
    Ref jwk = Ref::borrow(PyList_GetItem(keys, i));
    if (add_jwk(m, path, jwk.get(), ring) < 0) return -1;
  }
  return 0;
}

// A PEM public key, read as the classic build reads its one key: the key
// codec's conversions, no check beyond theirs (a point off the curve makes
// the verifier reject every token).
int add_pem_key(ModuleContext& m, PyObject* path, PyObject* text, KeyRing& ring, bool checked) {
  Ref pem_to_der = Ref::steal(import_name(m, ".decodekey", "pem_public_key_to_der"));
  Ref der_to_jwk = pem_to_der ? Ref::steal(import_name(m, ".decodekey", "der_spki_ec_to_jwk")) : Ref();
  Ref xy_from_jwk = der_to_jwk ? Ref::steal(import_name(m, ".jwt_es256", "public_key_xy_from_jwk")) : Ref();
  if (!xy_from_jwk) return -1;
  Ref der = Ref::steal(call(pem_to_der.get(), text));
  Ref jwk = der ? Ref::steal(call(der_to_jwk.get(), der.get())) : Ref();
  Ref xy = jwk ? Ref::steal(call(xy_from_jwk.get(), jwk.get())) : Ref();
  if (!xy) return checked ? fail_with_error(path, "not a P-256 public key") : -1;
  TrustedKey key;
  const int fits = point_bytes(xy.get(), key.point);
  if (fits < 0) return -1;
  if (fits == 0 || (checked && !core::p256_is_on_curve_vartime(key.point, key.point + 32))) {
    if (checked) return fail(path, "the public key is not a point of P-256");
    std::memset(key.point, 0, sizeof key.point);  // never verifies anything
  }
  const std::string print = thumbprint(key.point);
  key.kid = Ref::steal(PyUnicode_FromStringAndSize(print.data(), static_cast<Py_ssize_t>(print.size())));
  if (!key.kid) return -1;
  ring.keys.push_back(std::move(key));
  return 0;
}

// Whether `text` opens with "{" after white space: a JSON key file.
bool looks_like_json(PyObject* text) {
  const Py_ssize_t n = PyUnicode_GetLength(text);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_ReadChar(text, i);
    if (c == '{') return true;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != 0xFEFF) return false;
  }
  return false;
}

}  // namespace

std::string thumbprint(const uint8_t point[64]) {
  const std::string json = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + b64url(point, 32) + "\",\"y\":\"" +
                           b64url(point + 32, 32) + "\"}";
  uint8_t digest[32];
  core::sha256(reinterpret_cast<const uint8_t*>(json.data()), json.size(), digest);
  return b64url(digest, sizeof digest);
}

int read_key_ring(ModuleContext& m, PyObject* public_arg, KeyRing& ring) {
  Ref items = Ref::steal(PySequence_List(public_arg));
  if (!items) return -1;
  const Py_ssize_t count = PyList_Size(items.get());
  bool all_pem = true;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* path = PyList_GetItem(items.get(), i);
    Ref text = Ref::steal(PyObject_CallMethod(path, "read_text", nullptr));
    if (!text) return -1;
    if (!PyUnicode_Check(text.get())) return fail(path, "read_text() gave no text");
    const bool json = looks_like_json(text.get());
    all_pem = all_pem && !json;
    // The classic single key keeps the classic reading (no check of its own).
    const bool classic = count == 1 && !json;
    if ((json ? add_jwk_file(m, path, text.get(), ring) : add_pem_key(m, path, text.get(), ring, !classic)) < 0)
      return -1;
    if (ring.keys.size() > kMaxTrustedKeys) {
      PyErr_Format(PyExc_ValueError, "%S: too many trusted keys: a program trusts at most %zu", path,
                   kMaxTrustedKeys);
      return -1;
    }
  }
  ring.select_by_kid = !(count == 1 && all_pem);
  return 0;
}

}  // namespace brm::mod::keys
