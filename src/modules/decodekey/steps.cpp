// Steps that the key codec's layers share: byte strings in and out, Base64url
// text of octets, `_read_tlv` for the native paths (with the IndexError and
// traceback entry of the real one) and for the general path, and the small
// evaluations of the general path (`len(x) != y`, slices, a new JWK record).
#include "modules/decodekey/decodekey.h"

#include "modules/codec_util.h"

namespace brm::mod::codec {

DerSpan span_of(PyObject* bytes) {
  char* p = nullptr;
  Py_ssize_t len = 0;
  PyBytes_AsStringAndSize(bytes, &p, &len);  // exact bytes: cannot fail
  return DerSpan{reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(len)};
}

PyObject* bytes_of(DerSpan s) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data), static_cast<Py_ssize_t>(s.size));
}

// Unpadded Base64url text of `len` octets.
PyObject* b64u_text(const uint8_t* data, size_t len) {
  Buffer text(b64_encoded_size(len, false) + 1);
  if (!text.ok()) return nullptr;
  b64_encode_ct(data, len, B64Alphabet::kUrl, false, text.chars());
  return PyUnicode_FromStringAndSize(text.chars(), static_cast<Py_ssize_t>(b64_encoded_size(len, false)));
}

// The interpreter's error for `data[i]` with i past the end: the message
// depends on whether i still fits an index-sized integer.
void raise_index_error(DerPos pos) {
  const bool unindexable = pos.overflow || pos.value > static_cast<uint64_t>(PY_SSIZE_T_MAX);
  api().raise(PyExc_IndexError,
              unindexable ? "cannot fit 'int' into an index-sized integer" : "index out of range");
}

// `_read_tlv(data, pos)` for the native paths: on a missing tag or length
// octet, the IndexError that `_read_tlv` raises, with its traceback entry.
bool read_native(DerSpan in, DerPos pos, DerTlv* t) {
  const DerStatus status = core::der_read_tlv(in, pos, t);
  if (status == DerStatus::kOk) return true;
  if (status == DerStatus::kNoTag) {
    raise_index_error(pos);
    api().add_traceback(g_ctx, "_read_tlv", kLineReadTlv + 1);
  } else {
    raise_index_error(DerPos{pos.value + 1, false});
    api().add_traceback(g_ctx, "_read_tlv", kLineReadTlv + 3);
  }
  return false;
}


// ---------------------------------------------------------------- general-path steps


// tag, value, next = _read_tlv(data, index)
bool read_general(PyObject* data, PyObject* index, Tlv3& out) {
  Ref fn = lookup(n.read_tlv);
  if (!fn) return false;
  Ref triple = Ref::steal(call(fn.get(), data, index));
  if (!triple) return false;
  PyObject* v[3];
  if (api().unpack(triple.get(), 3, v) < 0) return false;
  out.tag = Ref::steal(v[0]);
  out.value = Ref::steal(v[1]);
  out.next = Ref::steal(v[2]);
  return true;
}

bool read_outer_native(Frame& f, int line, DerSpan der, DerTlv* outer, const char* message) {
  f.at(line);
  if (!read_native(der, kStart, outer)) return false;
  f.at(line + 1);
  if (outer->tag == 0x30 && outer->next.equals(der.size)) return true;
  f.at(line + 2);
  value_error(message);
  return false;
}

// len(obj) as an int object.
Ref len_of(PyObject* obj) {
  const Py_ssize_t len = PyObject_Length(obj);
  if (len < 0) return {};
  return Ref::steal(PyLong_FromSsize_t(len));
}

// `a != b`, `a == b` ... as the interpreter evaluates them, then truth.
int ne(PyObject* a, PyObject* b) { return compare(a, b, Py_NE); }
int eq(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }

// `a != len(b)`
int ne_len(PyObject* a, PyObject* b) {
  Ref len = len_of(b);
  if (!len) return -1;
  return ne(a, len.get());
}

// `len(a) != b` (the operands in this order: a comparison may be lopsided)
int len_ne(PyObject* a, PyObject* b) {
  Ref len = len_of(a);
  if (!len) return -1;
  return ne(len.get(), b);
}

// obj[start:stop] (either bound may be nullptr for "open").
PyObject* slice(PyObject* obj, PyObject* start, PyObject* stop) {
  BRM_LET(s, PySlice_New(start, stop, nullptr));
  return PyObject_GetItem(obj, s.get());
}

// A new JWK record {"kty": "EC", "crv": crv}.
PyObject* new_record(PyObject* crv) {
  BRM_LET(jwk, PyDict_New());
  if (PyDict_SetItem(jwk.get(), n.kty, n.EC) < 0 || PyDict_SetItem(jwk.get(), n.crv, crv) < 0) return nullptr;
  return jwk.release();
}

// if kid: jwk["kid"] = kid
int add_kid(PyObject* jwk, PyObject* kid) {
  const int given = PyObject_IsTrue(kid);
  if (given <= 0) return given;
  return PyDict_SetItem(jwk, n.kid, kid);
}

bool read_outer_general(Frame& f, int line, PyObject* der, Tlv3& outer, const char* message) {
  f.at(line);
  if (!read_general(der, n.i0, outer)) return false;
  f.at(line + 1);
  int bad = ne(outer.tag.get(), n.i0x30);
  if (bad == 0) bad = ne_len(outer.next.get(), der);
  if (bad < 0) return false;
  if (bad) {
    f.at(line + 2);
    value_error(message);
    return false;
  }
  return true;
}

}  // namespace brm::mod::codec
