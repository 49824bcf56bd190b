// OIDs and curves: `_parse_oid` (arcs of any size) and the look-ups in the
// curve tables (`_curve_name_from_oid`, `_curve_size_from_name`).  The tables
// themselves, CURVES and CURVES_BY_NAME, are built at start-up (module.cpp)
// from `kCurves`.
#include "modules/decodekey/decodekey.h"

namespace brm::mod::codec {

// ================================================================ _parse_oid

// Arcs with values of any size, in linear time: each sub-identifier's 7-bit
// groups are packed once into an integer instead of shifting an ever larger
// accumulator octet by octet.  Same arcs and errors as the step-by-step loop.
PyObject* parse_oid_wide(Frame& f, DerSpan oid) {
  const int L = kLineParseOid;
  f.at(L + 4);
  BRM_LET(arcs, PyList_New(0));
  {
    BRM_LET(a, PyLong_FromLong(oid.data[0] / 40));
    BRM_LET(b, PyLong_FromLong(oid.data[0] % 40));
    if (PyList_Append(arcs.get(), a.get()) < 0 || PyList_Append(arcs.get(), b.get()) < 0) return nullptr;
  }
  f.at(L + 6);
  size_t start = 1;  // first octet of the current sub-identifier
  bool nonzero = false;
  for (size_t k = 1; k < oid.size; ++k) {
    const uint8_t b = oid.data[k];
    nonzero |= (b & 0x7F) != 0;
    if (b & 0x80) continue;
    // Octets [start, k]: 7 bits each, big-endian; pack little-endian.
    const size_t groups = k - start + 1;
    Buffer packed((groups * 7 + 7) / 8 + 1);
    if (!packed.ok()) return nullptr;
    memset(packed.bytes(), 0, (groups * 7 + 7) / 8 + 1);
    size_t bit = 0;
    for (size_t g = 0; g < groups; ++g, bit += 7) {
      const uint32_t v = oid.data[k - g] & 0x7F;
      packed.bytes()[bit / 8] |= static_cast<uint8_t>(v << (bit % 8));
      packed.bytes()[bit / 8 + 1] |= static_cast<uint8_t>(v >> (8 - bit % 8));
    }
    f.at(L + 9);
    BRM_LET(arc, PyLong_FromUnsignedNativeBytes(packed.bytes(), (groups * 7 + 7) / 8 + 1,
                                                Py_ASNATIVEBYTES_LITTLE_ENDIAN));
    if (PyList_Append(arcs.get(), arc.get()) < 0) return nullptr;
    start = k + 1;
    nonzero = false;
  }
  f.at(L + 11);
  if (nonzero) {
    f.at(L + 12);
    return value_error("Invalid OID encoding");
  }
  f.at(L + 13);
  return arcs.release();
}

PyObject* parse_oid(Frame& f, PyObject* const* args) {
  const int L = kLineParseOid;
  const DerSpan oid = span_of(args[0]);
  // if not der_oid: raise ValueError("Invalid OID")
  f.at(L + 1);
  if (oid.size == 0) {
    f.at(L + 2);
    return value_error("Invalid OID");
  }
  BRM_LET(arcs, PyList_New(0));
  const core::OidStatus status = core::der_oid_arcs(oid, [&](uint64_t arc) {
    Ref value = Ref::steal(PyLong_FromUnsignedLongLong(arc));
    return value && PyList_Append(arcs.get(), value.get()) == 0;
  });
  switch (status) {
    case core::OidStatus::kOk:
      f.at(L + 13);
      return arcs.release();
    case core::OidStatus::kUnfinished:
      f.at(L + 12);
      return value_error("Invalid OID encoding");
    case core::OidStatus::kArcTooLarge:
      return parse_oid_wide(f, oid);
    case core::OidStatus::kStopped:
    case core::OidStatus::kEmpty:
      break;
  }
  return nullptr;  // an append failed with an exception set
}

// ================================================================ curve look-ups

PyObject* curve_name_from_oid(Frame& f, PyObject* const* args) {
  PyObject* oid_der = args[0];
  // if oid_der not in CURVES: raise ValueError("Unsupported EC curve")
  f.at(kLineCurveName + 1);
  {
    BRM_LET(curves, lookup(n.CURVES).release());
    const int known = PySequence_Contains(curves.get(), oid_der);
    if (known < 0) return nullptr;
    if (!known) {
      f.at(kLineCurveName + 2);
      return value_error("Unsupported EC curve");
    }
  }
  // return CURVES[oid_der][0]
  f.at(kLineCurveName + 3);
  BRM_LET(curves, lookup(n.CURVES).release());
  BRM_LET(entry, PyObject_GetItem(curves.get(), oid_der));
  return PyObject_GetItem(entry.get(), n.i0);
}

PyObject* curve_size_from_name(Frame& f, PyObject* const* args) {
  // return CURVES_BY_NAME[curve_name][1]
  f.at(kLineCurveSize + 1);
  BRM_LET(table, lookup(n.CURVES_BY_NAME).release());
  BRM_LET(entry, PyObject_GetItem(table.get(), args[0]));
  return PyObject_GetItem(entry.get(), n.i1);
}

}  // namespace brm::mod::codec
