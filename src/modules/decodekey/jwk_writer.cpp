// Steps that both JWK writers share: the record's checks, the curve's table
// entry, its members decoded, and the DER of the algorithm identifier and the
// public point.
#include "modules/decodekey/decodekey.h"

namespace brm::mod::codec {

// ================================================================ JWK to PEM

// jwk.get(name) of an exact dict: a new reference, None when absent.
PyObject* dict_get(PyObject* jwk, PyObject* name) {
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(jwk, name, &value) < 0) return nullptr;
  return value != nullptr ? value : Py_NewRef(Py_None);
}

// if jwk.get("kty") != "EC": ...; crv = jwk.get("crv"); if crv not in CURVES_BY_NAME: ...;
// if <members missing>: ...  Returns crv (new reference) or nullptr.
PyObject* check_record(Frame& f, int L, PyObject* jwk, bool private_key) {
  f.at(L + 1);
  {
    BRM_LET(kty, dict_get(jwk, n.kty));
    const int bad = ne(kty.get(), n.EC);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 2);
      return value_error("Only EC JWK is supported");
    }
  }
  f.at(L + 3);
  BRM_LET(crv, dict_get(jwk, n.crv));
  f.at(L + 4);
  {
    BRM_LET(table, lookup(n.CURVES_BY_NAME).release());
    const int known = PySequence_Contains(table.get(), crv.get());
    if (known < 0) return nullptr;
    if (!known) {
      f.at(L + 5);
      return value_error("Unsupported EC curve");
    }
  }
  f.at(L + 6);
  if (private_key) {
    const int has = PyDict_Contains(jwk, n.d);
    if (has < 0) return nullptr;
    if (!has) {
      f.at(L + 7);
      return value_error("JWK must contain d");
    }
  } else {
    int has = PyDict_Contains(jwk, n.x);
    if (has > 0) has = PyDict_Contains(jwk, n.y);
    if (has < 0) return nullptr;
    if (!has) {
      f.at(L + 7);
      return value_error("JWK must contain x and y");
    }
  }
  return crv.release();
}

// oid, size = CURVES_BY_NAME[crv]
bool curve_entry_general(PyObject* crv, Ref& oid, Ref& size) {
  Ref table = lookup(n.CURVES_BY_NAME);
  if (!table) return false;
  Ref entry = Ref::steal(PyObject_GetItem(table.get(), crv));
  if (!entry) return false;
  return unpack_pair(entry.get(), oid, size) == 0;
}

// The table index of CURVES_BY_NAME[crv] while the table is the module's own;
// -1 with an exception on error, -2 when the look-up does not find one of the
// three entries after all (a `crv` whose equality changed its mind), which the
// caller hands to the general path.
int curve_entry_native(PyObject* crv) {
  PyObject* entry = PyDict_GetItemWithError(orig.CURVES_BY_NAME, crv);  // borrowed
  if (entry == nullptr && PyErr_Occurred()) return -1;
  for (int i = 0; i < 3; ++i)
    if (entry == orig.by_name_entries[i]) return i;
  return -2;
}

// _b64u_decode(jwk[name]) natively; a new bytes object.
PyObject* decode_jwk_member_native(PyObject* jwk, PyObject* name) {
  BRM_LET(value, PyObject_GetItem(jwk, name));
  return decode_member_native(value.get());
}

PyObject* decode_jwk_member_general(PyObject* jwk, PyObject* name) {
  BRM_LET(fn, lookup(n.b64u_decode).release());
  BRM_LET(value, PyObject_GetItem(jwk, name));
  return call(fn.get(), value.get());
}

// _der_tlv(0x30, _der_tlv(0x06, OID_EC_PUBLIC_KEY) + _der_tlv(0x06, oid))
PyObject* algorithm_general(PyObject* oid) {
  BRM_LET(tlv, lookup(n.der_tlv).release());
  BRM_LET(ec_oid, lookup(n.OID).release());
  BRM_LET(first, call(tlv.get(), n.i0x06, ec_oid.get()));
  BRM_LET(tlv2, lookup(n.der_tlv).release());
  BRM_LET(second, call(tlv2.get(), n.i0x06, oid));
  BRM_LET(both, PyNumber_Add(first.get(), second.get()));
  BRM_LET(tlv3, lookup(n.der_tlv).release());
  return call(tlv3.get(), n.i0x30, both.get());
}

// len(a) != size or len(b) != size
int sizes_differ(PyObject* a, PyObject* b, PyObject* size) {
  int bad = len_ne(a, size);
  if (bad == 0) bad = len_ne(b, size);
  return bad;
}

// b"\x00\x04" + x + y
PyObject* point_octets(PyObject* x, PyObject* y) {
  BRM_LET(head, PyNumber_Add(n.zero_four, x));
  return PyNumber_Add(head.get(), y);
}

// Writes AlgorithmIdentifier of id-ecPublicKey and the curve.
void write_algorithm(DerWriter& w, const Curve& c) {
  w.header(0x30, der_tlv_size(sizeof kOidEcPublicKey) + der_tlv_size(c.oid_len));
  w.tlv(0x06, kOidEcPublicKey, sizeof kOidEcPublicKey);
  w.tlv(0x06, c.oid, c.oid_len);
}
size_t algorithm_size(const Curve& c) {
  return der_tlv_size(der_tlv_size(sizeof kOidEcPublicKey) + der_tlv_size(c.oid_len));
}

// BIT STRING 00 04 X Y
void write_point(DerWriter& w, DerSpan x, DerSpan y) {
  w.header(0x03, 2 + x.size + y.size);
  w.byte(0x00);
  w.byte(0x04);
  w.bytes(x.data, x.size);
  w.bytes(y.data, y.size);
}

bool writers_native() {
  return curves_by_name_same() && oid_native() && der_tlv_native() && pem_armor_native() && b64u_decode_native();
}

}  // namespace brm::mod::codec
