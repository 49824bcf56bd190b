// DER primitives: the TLV reader (`_read_tlv`) and the writers of lengths
// and elements (`_der_len`, `_der_tlv`).  The native reader is core/der.h's,
// bounds-checked; it gives what the step-by-step reader gives, including a
// `next` past the end for an element that claims more than there is.
#include "modules/decodekey/decodekey.h"

namespace brm::mod::codec {

// ================================================================ _read_tlv

// The algorithm on interpreter objects, for indexes the native reader does
// not take (negative ones, which count from the end, and huge ones).
PyObject* read_tlv_general(Frame& f, PyObject* data, PyObject* i_in) {
  const int L = kLineReadTlv;
  Ref i = Ref::borrow(i_in);
  // tag = data[i]; i += 1
  f.at(L + 1);
  BRM_LET(tag, PyObject_GetItem(data, i.get()));
  f.at(L + 2);
  i = Ref::steal(PyNumber_InPlaceAdd(i.get(), n.i1));
  if (!i) return nullptr;
  // first = data[i]; i += 1
  f.at(L + 3);
  BRM_LET(first, PyObject_GetItem(data, i.get()));
  f.at(L + 4);
  i = Ref::steal(PyNumber_InPlaceAdd(i.get(), n.i1));
  if (!i) return nullptr;
  f.at(L + 5);
  BRM_LET(long_form, PyNumber_And(first.get(), n.i0x80));
  const int is_long = PyObject_IsTrue(long_form.get());
  if (is_long < 0) return nullptr;
  Ref length;
  if (is_long) {
    // n = first & 0x7F; length = int.from_bytes(data[i:i + n], "big"); i += n
    f.at(L + 6);
    BRM_LET(count, PyNumber_And(first.get(), n.i0x7F));
    f.at(L + 7);
    BRM_LET(stop, PyNumber_Add(i.get(), count.get()));
    BRM_LET(octets, slice(data, i.get(), stop.get()));
    length = Ref::steal(call_method(reinterpret_cast<PyObject*>(&PyLong_Type), n.from_bytes, octets.get(), n.big));
    if (!length) return nullptr;
    f.at(L + 8);
    i = Ref::steal(PyNumber_InPlaceAdd(i.get(), count.get()));
    if (!i) return nullptr;
  } else {
    f.at(L + 10);
    length = std::move(first);
  }
  // value = data[i:i + length]; i += length
  f.at(L + 11);
  BRM_LET(stop, PyNumber_Add(i.get(), length.get()));
  BRM_LET(value, slice(data, i.get(), stop.get()));
  f.at(L + 12);
  i = Ref::steal(PyNumber_InPlaceAdd(i.get(), length.get()));
  if (!i) return nullptr;
  f.at(L + 13);
  return PyTuple_Pack(3, tag.get(), value.get(), i.get());
}

PyObject* read_tlv(Frame& f, PyObject* const* args) {
  PyObject *data = args[0], *i = args[1];
  const Py_ssize_t pos = PyLong_AsSsize_t(i);
  if (pos < 0) {
    if (PyErr_Occurred()) PyErr_Clear();
    return read_tlv_general(f, data, i);
  }
  const DerSpan in = span_of(data);
  DerTlv t;
  switch (core::der_read_tlv(in, static_cast<size_t>(pos), &t)) {
    case DerStatus::kNoTag:
      f.at(kLineReadTlv + 1);
      api().raise(PyExc_IndexError, "index out of range");
      return nullptr;
    case DerStatus::kNoLength:
      f.at(kLineReadTlv + 3);
      api().raise(PyExc_IndexError, "index out of range");
      return nullptr;
    case DerStatus::kOk:
      break;
  }
  f.at(kLineReadTlv + 13);
  BRM_LET(tag, PyLong_FromLong(t.tag));
  BRM_LET(value, bytes_of(t.value(in)));
  Ref next;
  if (!t.next.overflow) {
    next = Ref::steal(PyLong_FromUnsignedLongLong(t.next.value));
  } else {
    // pos + 2 + (announced length octets) + length, on the interpreter's integers.
    Ref length;
    if (t.length_overflow) {
      length = Ref::steal(PyLong_FromUnsignedNativeBytes(in.data + t.long_form_offset, t.long_form_present,
                                                         Py_ASNATIVEBYTES_BIG_ENDIAN));
    } else {
      length = Ref::steal(PyLong_FromUnsignedLongLong(t.length));
    }
    if (!length) return nullptr;
    BRM_LET(start, PyLong_FromSize_t(static_cast<size_t>(pos) + 2 + t.long_form_count));
    next = Ref::steal(PyNumber_Add(start.get(), length.get()));
  }
  if (!next) return nullptr;
  return PyTuple_Pack(3, tag.get(), value.get(), next.get());
}

// ================================================================ _der_len, _der_tlv

// The largest long form: 126 length octets (a count octet of 0xFF is
// reserved, and larger counts do not fit the count octet at all).
constexpr size_t kMaxLengthOctets = 126;

PyObject* der_len(Frame& f, PyObject* const* args) {
  PyObject* length = args[0];
  const int L = kLineDerLen;
  // if length < 0x80: return bytes([length])
  f.at(L + 1);
  const int small = compare(length, n.i0x80, Py_LT);
  if (small < 0) return nullptr;
  if (small) {
    f.at(L + 2);
    const long v = PyLong_AsLong(length);  // in (-inf, 0x80): may overflow below
    if ((v == -1 && PyErr_Occurred()) || v < 0) {
      PyErr_Clear();
      return value_error("bytes must be in range(0, 256)");
    }
    const char octet = static_cast<char>(v);
    return PyBytes_FromStringAndSize(&octet, 1);
  }
  // b = length.to_bytes((length.bit_length() + 7) // 8, "big")
  f.at(L + 3);
  BRM_LET(bits_obj, call_method(length, n.bit_length));
  const Py_ssize_t bits = PyLong_AsSsize_t(bits_obj.get());
  if (bits < 0) return nullptr;  // length >= 0x80: bit_length() is at least 8
  const Py_ssize_t needed = (bits + 7) / 8;
  // if len(b) > 126: raise ValueError("DER length too large")
  f.at(L + 4);
  if (static_cast<size_t>(needed) > kMaxLengthOctets) {
    f.at(L + 5);
    return value_error("DER length too large");
  }
  // return bytes([0x80 | len(b)]) + b
  f.at(L + 6);
  uint8_t out[1 + kMaxLengthOctets + 8];
  if (PyLong_AsNativeBytes(length, out + 1, needed, Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER) <
      0)
    return nullptr;
  out[0] = static_cast<uint8_t>(0x80 | needed);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out), 1 + needed);
}

PyObject* der_tlv(Frame& f, PyObject* const* args) {
  PyObject *tag = args[0], *value = args[1];
  // return bytes([tag]) + _der_len(len(value)) + value
  f.at(kLineDerTlv + 1);
  const long t = PyLong_AsLong(tag);
  if ((t == -1 && PyErr_Occurred()) || t < 0 || t > 255) {
    PyErr_Clear();
    return value_error("bytes must be in range(0, 256)");
  }
  const DerSpan v = span_of(value);
  if (original(n.der_len, orig.der_len)) {
    const size_t total = der_tlv_size(v.size);
    BRM_LET(out, PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
    DerWriter w(reinterpret_cast<uint8_t*>(PyBytes_AsString(out.get())), total);
    w.tlv(static_cast<uint8_t>(t), v.data, v.size);
    return out.release();
  }
  const char octet = static_cast<char>(t);
  BRM_LET(tag_bytes, PyBytes_FromStringAndSize(&octet, 1));
  BRM_LET(len, PyLong_FromSize_t(v.size));
  BRM_LET(len_bytes, call_global(n.der_len, len.get()));
  BRM_LET(head, PyNumber_Add(tag_bytes.get(), len_bytes.get()));
  return PyNumber_Add(head.get(), value);
}

}  // namespace brm::mod::codec
