// Base64url without padding (`_b64u`, `_b64u_decode`), natively in constant
// time: private scalars pass through both.
#include "modules/decodekey/decodekey.h"

#include "modules/codec_util.h"

namespace brm::mod::codec {

// ================================================================ _b64u

PyObject* b64u(Frame& f, PyObject* const* args) {
  PyObject* b = args[0];
  if (b64u_body_native()) {
    const DerSpan s = span_of(b);
    return b64u_text(s.data, s.size);
  }
  // return base64.urlsafe_b64encode(b).rstrip(b"=").decode("ascii")
  f.at(kLineB64u + 1);
  BRM_LET(encoded, call_module_attr(n.base64, n.urlsafe_b64encode, b));
  BRM_LET(stripped, call_method(encoded.get(), n.rstrip, n.eq_bytes));
  return call_method(stripped.get(), n.decode, n.ascii);
}

// ================================================================ _b64u_decode

// Canonical unpadded Base64url text decoded natively; nullptr without an
// exception when the text is not canonical (or not representable as UTF-8).
PyObject* b64u_decode_canonical(PyObject* text, bool* handled) {
  *handled = false;
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
  if (utf8 == nullptr) {
    PyErr_Clear();  // lone surrogates: the interpreter's decoder reports them
    return nullptr;
  }
  Buffer out(static_cast<size_t>(len) * 3 / 4 + 1);
  if (!out.ok()) {
    *handled = true;
    return nullptr;
  }
  size_t out_len = 0;
  if (!b64_decode_canonical_ct(utf8, static_cast<size_t>(len), B64Alphabet::kUrl, out.bytes(), &out_len))
    return nullptr;
  *handled = true;
  return PyBytes_FromStringAndSize(out.chars(), static_cast<Py_ssize_t>(out_len));
}

PyObject* b64u_decode_general(Frame& f, PyObject* s) {
  // padding = "=" * (-len(s) % 4)
  f.at(kLineB64uDecode + 1);
  const Py_ssize_t chars = PyUnicode_GetLength(s);
  if (chars < 0) return nullptr;
  BRM_LET(padding, PySequence_Repeat(n.eq, (4 - chars % 4) % 4));
  // return base64.urlsafe_b64decode(s + padding)
  f.at(kLineB64uDecode + 2);
  BRM_LET(fn_module, lookup(n.base64).release());
  BRM_LET(fn, PyObject_GetAttr(fn_module.get(), n.urlsafe_b64decode));
  BRM_LET(padded, PyNumber_Add(s, padding.get()));
  return call(fn.get(), padded.get());
}

PyObject* b64u_decode(Frame& f, PyObject* const* args) {
  PyObject* s = args[0];
  if (base64_fn_same(n.urlsafe_b64decode, orig.urlsafe_b64decode)) {
    bool handled = false;
    PyObject* r = b64u_decode_canonical(s, &handled);
    if (r != nullptr || handled) return r;
  }
  return b64u_decode_general(f, s);
}

// `_b64u_decode(value)` for the native paths of the writers: canonical text
// natively, anything else through the module's own function (which raises
// exactly what the step would).  Returns a new bytes object.
PyObject* decode_member_native(PyObject* value) {
  if (PyUnicode_CheckExact(value)) {
    bool handled = false;
    PyObject* r = b64u_decode_canonical(value, &handled);
    if (r != nullptr || handled) return r;
  }
  return call(orig.b64u_decode, value);
}

}  // namespace brm::mod::codec
