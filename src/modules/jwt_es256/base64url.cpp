// Base64url without padding (`_b64url_decode`, `_b64url_encode`).  The
// native forms work in constant time: the text may be a JWK's private "d".
#include "modules/jwt_es256/jwt_es256.h"

#include "core/sha256.h"
#include "modules/codec_util.h"

#include <string>

namespace brm::mod::jwt {

// ---------------------------------------------------------------- Base64url

PyObject* b64url_decode(Frame& f, PyObject* const* args) {
  PyObject* text = args[0];
  // Fast path: plain alphabet text decodes the same natively.
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
  if (utf8 == nullptr) {
    PyErr_Clear();  // e.g. lone surrogates: the general path reports them
  } else if (base64_is_original(n.urlsafe_b64decode, orig.urlsafe_b64decode) && len % 4 != 1) {
    // Decoded straight into the result, in constant time: the text may be a
    // private scalar ("d" of a JWK).
    const size_t size = b64_decoded_size(static_cast<size_t>(len));
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!out) return nullptr;
    auto* dst = reinterpret_cast<uint8_t*>(PyBytes_AsString(out.get()));
    size_t out_len = 0;
    if (b64_decode_canonical_ct(utf8, static_cast<size_t>(len), B64Alphabet::kUrl, dst, &out_len))
      return out.release();
    core::secure_wipe(dst, size);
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
  // Constant time: the data may be a private scalar.
  std::string out(b64_encoded_size(len, false), '\0');
  b64_encode_ct(data, len, B64Alphabet::kUrl, false, out.data());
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

}  // namespace brm::mod::jwt
