// Private keys: SEC1 ECPrivateKey (`_der_ec_private_key_to_jwk_sec1`) and
// PKCS#8 PrivateKeyInfo (`der_ec_private_key_to_jwk`, `pem_private_key_to_jwk`)
// to a JWK record, and a record to PKCS#8 PEM (`jwk_private_key_to_pem`).
// The private scalar is copied, never branched on: it goes to Base64url and
// back in constant time and the buffers that held it are wiped.
#include "modules/decodekey/decodekey.h"

#include "core/sha256.h"  // secure_wipe

namespace brm::mod::codec {

// ================================================================ _der_ec_private_key_to_jwk_sec1

// The curve as the SEC1 reader tracks it: none yet, a table entry (with the
// name object the record gets), or a name the caller passed that is not in
// the table (which fails once its size is asked for).
struct CurveState {
  PyObject* name = nullptr;  // borrowed; nullptr: none
  int index = -1;            // table index, or -1
};

CurveState curve_from_caller(PyObject* curve_name) {
  CurveState c;
  if (curve_name == Py_None) return c;
  c.name = curve_name;
  for (int i = 0; i < 3; ++i) {
    if (PyUnicode_CompareWithASCIIString(curve_name, kCurves[i].name) == 0) c.index = i;
  }
  return c;
}

// size = _curve_size_from_name(crv), natively: a name outside the table
// raises the KeyError of the look-up, with its traceback entry.
bool curve_size_native(const CurveState& c, size_t* size) {
  if (c.index >= 0) {
    *size = kCurves[c.index].size;
    return true;
  }
  PyErr_SetObject(PyExc_KeyError, c.name);
  api().add_traceback(g_ctx, "_curve_size_from_name", kLineCurveSize + 1);
  return false;
}

PyObject* sec1_native(Frame& f, DerSpan ec, CurveState curve, PyObject* kid) {
  const int L = kLineSec1;
  DerTlv outer, version, priv_tlv;
  if (!read_outer_native(f, L + 1, ec, &outer, "Invalid EC private key DER")) return nullptr;
  const DerSpan seq = outer.value(ec);
  f.at(L + 4);
  if (!read_native(seq, kStart, &version)) return nullptr;
  f.at(L + 5);
  {
    // int.from_bytes(version, "big") == 1: zeros, then a final 01.
    const DerSpan v = version.value(seq);
    bool one = v.size > 0 && v.data[v.size - 1] == 1;
    for (size_t k = 0; one && k + 1 < v.size; ++k) one = v.data[k] == 0;
    if (version.tag != 0x02 || !one) {
      f.at(L + 6);
      return value_error("Invalid EC private key version");
    }
  }
  f.at(L + 7);
  if (!read_native(seq, version.next, &priv_tlv)) return nullptr;
  f.at(L + 8);
  if (priv_tlv.tag != 0x04) {
    f.at(L + 9);
    return value_error("Invalid EC private key scalar");
  }
  const DerSpan priv = priv_tlv.value(seq);
  DerSpan x, y;
  bool have_point = false;
  DerPos i = priv_tlv.next;
  for (;;) {
    // while i < len(seq):
    f.at(L + 12);
    if (!i.below(seq.size)) break;
    DerTlv t;
    f.at(L + 13);
    if (!read_native(seq, i, &t)) return nullptr;
    i = t.next;
    const DerSpan v = t.value(seq);
    f.at(L + 14);
    if (t.tag == 0xA0 && curve.name == nullptr) {
      DerTlv oid;
      f.at(L + 15);
      if (!read_native(v, kStart, &oid)) return nullptr;
      f.at(L + 16);
      if (oid.tag != 0x06 || !oid.next.equals(v.size)) {
        f.at(L + 17);
        return value_error("Invalid EC private key curve params");
      }
      f.at(L + 18);
      const int index = curve_index_of_oid(oid.value(v));
      if (index < 0) {
        api().raise(PyExc_ValueError, "Unsupported EC curve");
        api().add_traceback(g_ctx, "_curve_name_from_oid", kLineCurveName + 2);
        return nullptr;
      }
      curve.index = index;
      curve.name = orig.curve_names[index];
      continue;
    }
    f.at(L + 19);
    if (t.tag != 0xA1) continue;
    DerTlv bit_tlv;
    f.at(L + 20);
    if (!read_native(v, kStart, &bit_tlv)) return nullptr;
    const DerSpan bits = bit_tlv.value(v);
    f.at(L + 21);
    if (bit_tlv.tag != 0x03 || !bit_tlv.next.equals(v.size) || bits.size == 0 || bits.data[0] != 0) continue;
    f.at(L + 22);
    const DerSpan point = bits.sub(1, bits.size - 1);
    f.at(L + 23);
    if (point.size == 0 || point.data[0] != 0x04 || curve.name == nullptr) continue;
    size_t size = 0;
    f.at(L + 24);
    if (!curve_size_native(curve, &size)) return nullptr;
    f.at(L + 25);
    if (point.size != 1 + 2 * size) continue;
    f.at(L + 26);
    x = point.sub(1, size);
    f.at(L + 27);
    y = point.sub(1 + size, size);
    have_point = true;
  }
  // if crv is None: raise ValueError("Curve information missing from EC private key")
  f.at(L + 28);
  if (curve.name == nullptr) {
    f.at(L + 29);
    return value_error("Curve information missing from EC private key");
  }
  size_t size = 0;
  f.at(L + 30);
  if (!curve_size_native(curve, &size)) return nullptr;
  f.at(L + 31);
  if (priv.size > size) {
    f.at(L + 32);
    return value_error("Invalid private key size");
  }
  // d = b"\x00" * (size - len(priv)) + priv: the scalar is only copied.
  f.at(L + 33);
  uint8_t d[kMaxSize] = {};
  memcpy(d + (size - priv.size), priv.data, priv.size);
  f.at(L + 34);
  Ref d_text = Ref::steal(b64u_text(d, size));
  core::secure_wipe(d, sizeof d);
  if (!d_text) return nullptr;
  BRM_LET(jwk, new_record(curve.name));
  if (PyDict_SetItem(jwk.get(), n.d, d_text.get()) < 0) return nullptr;
  f.at(L + 35);
  if (have_point) {
    f.at(L + 36);
    BRM_LET(x_text, b64u_text(x.data, x.size));
    if (PyDict_SetItem(jwk.get(), n.x, x_text.get()) < 0) return nullptr;
    f.at(L + 37);
    BRM_LET(y_text, b64u_text(y.data, y.size));
    if (PyDict_SetItem(jwk.get(), n.y, y_text.get()) < 0) return nullptr;
  }
  f.at(L + 38);
  if (add_kid(jwk.get(), kid) < 0) return nullptr;
  f.at(L + 40);
  return jwk.release();
}

// The [1] element's point, if usable: sets x and y (left untouched otherwise).
// Returns -1 on error.
int sec1_public_point_general(Frame& f, PyObject* v, PyObject* crv, Ref& x, Ref& y) {
  const int L = kLineSec1;
  // t1, bits, e = _read_tlv(v, 0)
  f.at(L + 20);
  Tlv3 t;
  if (!read_general(v, n.i0, t)) return -1;
  // if t1 == 0x03 and e == len(v) and bits and bits[0] == 0:
  f.at(L + 21);
  int ok = eq(t.tag.get(), n.i0x03);
  if (ok > 0) {
    Ref len = len_of(v);
    if (!len) return -1;
    ok = eq(t.next.get(), len.get());
  }
  if (ok > 0) ok = PyObject_IsTrue(t.value.get());
  if (ok > 0) {
    Ref unused = Ref::steal(PyObject_GetItem(t.value.get(), n.i0));
    if (!unused) return -1;
    ok = eq(unused.get(), n.i0);
  }
  if (ok <= 0) return ok;
  // point = bits[1:]
  f.at(L + 22);
  Ref point = Ref::steal(slice(t.value.get(), n.i1, nullptr));
  if (!point) return -1;
  // if point and point[0] == 0x04 and crv is not None:
  f.at(L + 23);
  ok = PyObject_IsTrue(point.get());
  if (ok > 0) {
    Ref first = Ref::steal(PyObject_GetItem(point.get(), n.i0));
    if (!first) return -1;
    ok = eq(first.get(), n.i0x04);
  }
  if (ok > 0) ok = crv != Py_None;
  if (ok <= 0) return ok;
  // size = _curve_size_from_name(crv)
  f.at(L + 24);
  Ref size = Ref::steal(call_global(n.curve_size_from_name, crv));
  if (!size) return -1;
  // if len(point) == 1 + 2 * size:
  f.at(L + 25);
  {
    Ref two_size = Ref::steal(PyNumber_Multiply(n.i2, size.get()));
    if (!two_size) return -1;
    Ref expected = Ref::steal(PyNumber_Add(n.i1, two_size.get()));
    Ref len = len_of(point.get());
    if (!expected || !len) return -1;
    ok = eq(len.get(), expected.get());
    if (ok <= 0) return ok;
  }
  // x = point[1:1 + size]; y = point[1 + size:]
  f.at(L + 26);
  Ref stop = Ref::steal(PyNumber_Add(n.i1, size.get()));
  if (!stop) return -1;
  Ref new_x = Ref::steal(slice(point.get(), n.i1, stop.get()));
  if (!new_x) return -1;
  f.at(L + 27);
  Ref start = Ref::steal(PyNumber_Add(n.i1, size.get()));
  if (!start) return -1;
  Ref new_y = Ref::steal(slice(point.get(), start.get(), nullptr));
  if (!new_y) return -1;
  x = std::move(new_x);
  y = std::move(new_y);
  return 1;
}

PyObject* sec1_general(Frame& f, PyObject* ec_der, PyObject* curve_name, PyObject* kid) {
  const int L = kLineSec1;
  Tlv3 outer, version, priv;
  // tag, seq, end = _read_tlv(ec_der, 0); if tag != 0x30 or end != len(ec_der): raise ...
  if (!read_outer_general(f, L + 1, ec_der, outer, "Invalid EC private key DER")) return nullptr;
  PyObject* seq = outer.value.get();
  // tag, version, i = _read_tlv(seq, 0)
  f.at(L + 4);
  if (!read_general(seq, n.i0, version)) return nullptr;
  // if tag != 0x02 or int.from_bytes(version, "big") != 1: raise ...
  f.at(L + 5);
  {
    int bad = ne(version.tag.get(), n.i0x02);
    if (bad == 0) {
      BRM_LET(value, call_method(reinterpret_cast<PyObject*>(&PyLong_Type), n.from_bytes, version.value.get(), n.big));
      bad = ne(value.get(), n.i1);
    }
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 6);
      return value_error("Invalid EC private key version");
    }
  }
  // tag, priv, i = _read_tlv(seq, i)
  f.at(L + 7);
  if (!read_general(seq, version.next.get(), priv)) return nullptr;
  f.at(L + 8);
  {
    const int bad = ne(priv.tag.get(), n.i0x04);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 9);
      return value_error("Invalid EC private key scalar");
    }
  }
  // x = y = None; crv = curve_name
  f.at(L + 10);
  Ref x = Ref::borrow(Py_None), y = Ref::borrow(Py_None);
  f.at(L + 11);
  Ref crv = Ref::borrow(curve_name);
  Ref i = std::move(priv.next);
  for (;;) {
    // while i < len(seq):
    f.at(L + 12);
    {
      BRM_LET(len, len_of(seq).release());
      const int more = compare(i.get(), len.get(), Py_LT);
      if (more < 0) return nullptr;
      if (!more) break;
    }
    // t, v, i = _read_tlv(seq, i)
    f.at(L + 13);
    Tlv3 t;
    if (!read_general(seq, i.get(), t)) return nullptr;
    i = std::move(t.next);
    PyObject* v = t.value.get();
    // if t == 0xA0 and crv is None:
    f.at(L + 14);
    int params = eq(t.tag.get(), n.i0xA0);
    if (params > 0) params = crv.get() == Py_None;
    if (params < 0) return nullptr;
    if (params) {
      // t0, oid, e = _read_tlv(v, 0)
      f.at(L + 15);
      Tlv3 oid;
      if (!read_general(v, n.i0, oid)) return nullptr;
      f.at(L + 16);
      int bad = ne(oid.tag.get(), n.i0x06);
      if (bad == 0) bad = ne_len(oid.next.get(), v);
      if (bad < 0) return nullptr;
      if (bad) {
        f.at(L + 17);
        return value_error("Invalid EC private key curve params");
      }
      // crv = _curve_name_from_oid(oid)
      f.at(L + 18);
      crv = Ref::steal(call_global(n.curve_name_from_oid, oid.value.get()));
      if (!crv) return nullptr;
      continue;
    }
    // elif t == 0xA1:
    f.at(L + 19);
    const int pub = eq(t.tag.get(), n.i0xA1);
    if (pub < 0) return nullptr;
    if (pub && sec1_public_point_general(f, v, crv.get(), x, y) < 0) return nullptr;
  }
  // if crv is None: raise ValueError("Curve information missing from EC private key")
  f.at(L + 28);
  if (crv.get() == Py_None) {
    f.at(L + 29);
    return value_error("Curve information missing from EC private key");
  }
  // size = _curve_size_from_name(crv)
  f.at(L + 30);
  BRM_LET(size, call_global(n.curve_size_from_name, crv.get()));
  // if len(priv) > size: raise ValueError("Invalid private key size")
  f.at(L + 31);
  BRM_LET(priv_len, len_of(priv.value.get()).release());
  {
    const int bad = compare(priv_len.get(), size.get(), Py_GT);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 32);
      return value_error("Invalid private key size");
    }
  }
  // d = b"\x00" * (size - len(priv)) + priv
  f.at(L + 33);
  BRM_LET(priv_len2, len_of(priv.value.get()).release());
  BRM_LET(pad_count, PyNumber_Subtract(size.get(), priv_len2.get()));
  BRM_LET(padding, PyNumber_Multiply(n.zero_byte, pad_count.get()));
  BRM_LET(d, PyNumber_Add(padding.get(), priv.value.get()));
  // jwk = {"kty": "EC", "crv": crv, "d": _b64u(d)}
  f.at(L + 34);
  BRM_LET(d_text, call_global(n.b64u, d.get()));
  BRM_LET(jwk, new_record(crv.get()));
  if (PyDict_SetItem(jwk.get(), n.d, d_text.get()) < 0) return nullptr;
  // if x is not None and y is not None: jwk["x"] = _b64u(x); jwk["y"] = _b64u(y)
  f.at(L + 35);
  if (x.get() != Py_None && y.get() != Py_None) {
    f.at(L + 36);
    BRM_LET(x_text, call_global(n.b64u, x.get()));
    if (PyDict_SetItem(jwk.get(), n.x, x_text.get()) < 0) return nullptr;
    f.at(L + 37);
    BRM_LET(y_text, call_global(n.b64u, y.get()));
    if (PyDict_SetItem(jwk.get(), n.y, y_text.get()) < 0) return nullptr;
  }
  // if kid: jwk["kid"] = kid
  f.at(L + 38);
  if (add_kid(jwk.get(), kid) < 0) return nullptr;
  f.at(L + 40);
  return jwk.release();
}

PyObject* sec1_to_jwk(Frame& f, PyObject* const* args) {
  PyObject *ec_der = args[0], *curve_name = args[1], *kid = args[2];
  if (sec1_body_native()) return sec1_native(f, span_of(ec_der), curve_from_caller(curve_name), kid);
  return sec1_general(f, ec_der, curve_name, kid);
}

// ================================================================ der_ec_private_key_to_jwk

// The PKCS#8 reading, natively: the privateKey contents and the curve when
// `der` is a PrivateKeyInfo of a supported curve, else false.  Every failure
// of the step-by-step attempt is an exception it catches, so none is raised.
bool pkcs8_native(DerSpan der, DerSpan* key, int* curve) {
  DerTlv outer, version, alg, oid1, oid2, pk;
  if (core::der_read_tlv(der, kStart, &outer) != DerStatus::kOk) return false;
  if (outer.tag != 0x30 || !outer.next.equals(der.size)) return false;
  const DerSpan seq = outer.value(der);
  if (core::der_read_tlv(seq, kStart, &version) != DerStatus::kOk || version.tag != 0x02) return false;
  if (core::der_read_tlv(seq, version.next, &alg) != DerStatus::kOk || alg.tag != 0x30) return false;
  const DerSpan alg_contents = alg.value(seq);
  if (core::der_read_tlv(alg_contents, kStart, &oid1) != DerStatus::kOk) return false;
  if (core::der_read_tlv(alg_contents, oid1.next, &oid2) != DerStatus::kOk) return false;
  if (oid1.tag != 0x06 || oid2.tag != 0x06 || !oid2.next.equals(alg_contents.size)) return false;
  if (!span_equals(oid1.value(alg_contents), kOidEcPublicKey, sizeof kOidEcPublicKey)) return false;
  *curve = curve_index_of_oid(oid2.value(alg_contents));
  if (*curve < 0) return false;  // "Unsupported EC curve", caught
  if (core::der_read_tlv(seq, alg.next, &pk) != DerStatus::kOk) return false;
  if (pk.tag != 0x04) return false;  // "Invalid PKCS#8 privateKey field", caught
  *key = pk.value(seq);
  return true;
}

// Clears a pending exception that `except Exception` catches; false (and the
// exception left pending) for the others.
bool catch_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

PyObject* private_native(Frame& f, PyObject* der_obj, PyObject* kid) {
  const int L = kLinePrivate;
  const DerSpan der = span_of(der_obj);
  DerSpan key;
  int curve = -1;
  f.at(L + 2);
  if (pkcs8_native(der, &key, &curve)) {
    f.at(L + 15);
    CurveState state;
    state.index = curve;
    state.name = orig.curve_names[curve];
    PyObject* jwk = as_callee("_der_ec_private_key_to_jwk_sec1", kLineSec1,
                              [&](Frame& callee) { return sec1_native(callee, key, state, kid); });
    if (jwk != nullptr) return jwk;
    if (!catch_exception()) return nullptr;
  }
  // return _der_ec_private_key_to_jwk_sec1(der, curve_name=None, kid=kid)
  f.at(L + 18);
  return as_callee("_der_ec_private_key_to_jwk_sec1", kLineSec1,
                   [&](Frame& callee) { return sec1_native(callee, der, CurveState{}, kid); });
}

// The PKCS#8 attempt on interpreter objects: a new reference to the record,
// or nullptr with an exception (which the caller catches) or without one
// (some condition did not hold).
PyObject* pkcs8_general(Frame& f, PyObject* der, PyObject* kid) {
  const int L = kLinePrivate;
  Tlv3 outer, version, alg, oid1, oid2, pk;
  // tag, seq, end = _read_tlv(der, 0); if tag == 0x30 and end == len(der):
  f.at(L + 2);
  if (!read_general(der, n.i0, outer)) return nullptr;
  f.at(L + 3);
  int ok = eq(outer.tag.get(), n.i0x30);
  if (ok > 0) {
    Ref len = len_of(der);
    if (!len) return nullptr;
    ok = eq(outer.next.get(), len.get());
  }
  if (ok <= 0) return nullptr;
  PyObject* seq = outer.value.get();
  // tag, _, i = _read_tlv(seq, 0); if tag == 0x02:
  f.at(L + 4);
  if (!read_general(seq, n.i0, version)) return nullptr;
  f.at(L + 5);
  if (eq(version.tag.get(), n.i0x02) <= 0) return nullptr;
  // tag, alg, i = _read_tlv(seq, i); if tag == 0x30:
  f.at(L + 6);
  if (!read_general(seq, version.next.get(), alg)) return nullptr;
  f.at(L + 7);
  if (eq(alg.tag.get(), n.i0x30) <= 0) return nullptr;
  // t1, oid1, k = _read_tlv(alg, 0); t2, oid2, k = _read_tlv(alg, k)
  f.at(L + 8);
  if (!read_general(alg.value.get(), n.i0, oid1)) return nullptr;
  f.at(L + 9);
  if (!read_general(alg.value.get(), oid1.next.get(), oid2)) return nullptr;
  // if t1 == 0x06 and t2 == 0x06 and k == len(alg) and oid1 == OID_EC_PUBLIC_KEY:
  f.at(L + 10);
  ok = eq(oid1.tag.get(), n.i0x06);
  if (ok > 0) ok = eq(oid2.tag.get(), n.i0x06);
  if (ok > 0) {
    Ref len = len_of(alg.value.get());
    if (!len) return nullptr;
    ok = eq(oid2.next.get(), len.get());
  }
  if (ok > 0) {
    Ref expected = lookup(n.OID);
    if (!expected) return nullptr;
    ok = eq(oid1.value.get(), expected.get());
  }
  if (ok <= 0) return nullptr;
  // crv = _curve_name_from_oid(oid2)
  f.at(L + 11);
  BRM_LET(crv, call_global(n.curve_name_from_oid, oid2.value.get()));
  // tag, pk, i = _read_tlv(seq, i)
  f.at(L + 12);
  if (!read_general(seq, alg.next.get(), pk)) return nullptr;
  f.at(L + 13);
  ok = ne(pk.tag.get(), n.i0x04);
  if (ok < 0) return nullptr;
  if (ok) {
    f.at(L + 14);
    return value_error("Invalid PKCS#8 privateKey field");
  }
  // return _der_ec_private_key_to_jwk_sec1(pk, curve_name=crv, kid=kid)
  f.at(L + 15);
  BRM_LET(fn, lookup(n.sec1_to_jwk).release());
  PyObject* argv[] = {nullptr, pk.value.get(), crv.get(), kid};
  return PyObject_Vectorcall(fn.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.kw_curve_name_kid);
}

PyObject* private_general(Frame& f, PyObject* der, PyObject* kid) {
  const int L = kLinePrivate;
  // try: <the PKCS#8 reading> except Exception: pass
  f.at(L + 1);
  PyObject* jwk = pkcs8_general(f, der, kid);
  if (jwk != nullptr) return jwk;
  if (PyErr_Occurred() && !catch_exception()) return nullptr;
  // return _der_ec_private_key_to_jwk_sec1(der, curve_name=None, kid=kid)
  f.at(L + 18);
  BRM_LET(fn, lookup(n.sec1_to_jwk).release());
  PyObject* argv[] = {nullptr, der, Py_None, kid};
  return PyObject_Vectorcall(fn.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.kw_curve_name_kid);
}

PyObject* private_to_jwk(Frame& f, PyObject* const* args) {
  PyObject *der = args[0], *kid = args[1];
  if (oid_native() && original(n.sec1_to_jwk, orig.sec1_to_jwk) && sec1_body_native())
    return private_native(f, der, kid);
  return private_general(f, der, kid);
}

// ================================================================ pem_private_key_to_jwk

PyObject* pem_private_to_jwk(Frame& f, PyObject* const* args) {
  PyObject *pem_text = args[0], *kid = args[1];
  // der = pem_private_key_to_der(pem_text)
  f.at(kLinePemPrivateJwk + 1);
  BRM_LET(der, call_global(n.pem_private_to_der, pem_text));
  // return der_ec_private_key_to_jwk(der, kid=kid)
  f.at(kLinePemPrivateJwk + 2);
  BRM_LET(fn, lookup(n.private_to_jwk).release());
  PyObject* argv[] = {nullptr, der.get(), kid};
  return PyObject_Vectorcall(fn.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, n.kw_kid);
}

PyObject* jwk_private_general(Frame& f, PyObject* jwk, PyObject* crv);

PyObject* jwk_private_native(Frame& f, PyObject* jwk, PyObject* crv) {
  const int L = kLineJwkPrivate;
  f.at(L + 8);
  const int index = curve_entry_native(crv);
  if (index == -1) return nullptr;
  if (index < 0) return jwk_private_general(f, jwk, crv);
  const Curve& c = kCurves[index];
  // d = _b64u_decode(jwk["d"]); if len(d) != size: raise ...
  f.at(L + 9);
  BRM_LET(d, decode_jwk_member_native(jwk, n.d));
  f.at(L + 10);
  const DerSpan ds = span_of(d.get());
  if (ds.size != c.size) {
    f.at(L + 11);
    return value_error("Invalid private key size for curve");
  }
  // Public point, when the record has both coordinates.
  f.at(L + 13);
  int with_point = PyDict_Contains(jwk, n.x);
  if (with_point > 0) with_point = PyDict_Contains(jwk, n.y);
  if (with_point < 0) return nullptr;
  Ref x, y;
  if (with_point) {
    f.at(L + 14);
    x = Ref::steal(decode_jwk_member_native(jwk, n.x));
    if (!x) return nullptr;
    f.at(L + 15);
    y = Ref::steal(decode_jwk_member_native(jwk, n.y));
    if (!y) return nullptr;
    f.at(L + 16);
    if (PyBytes_Size(x.get()) != static_cast<Py_ssize_t>(c.size) ||
        PyBytes_Size(y.get()) != static_cast<Py_ssize_t>(c.size)) {
      f.at(L + 17);
      return value_error("Invalid EC coordinate size for curve");
    }
  }
  // ECPrivateKey, then PKCS#8 around it.
  f.at(L + 19);
  const size_t point_size = der_tlv_size(der_tlv_size(2 + 2 * c.size));
  const size_t ec_body = 3 + der_tlv_size(c.size) + (with_point ? point_size : 0);
  const size_t ec_size = der_tlv_size(ec_body);
  const size_t body = 3 + algorithm_size(c) + der_tlv_size(ec_size);
  const size_t total = der_tlv_size(body);
  uint8_t der[320];
  DerWriter w(der, sizeof der);
  w.header(0x30, body);
  w.tlv(0x02, reinterpret_cast<const uint8_t*>("\x00"), 1);
  write_algorithm(w, c);
  w.header(0x04, ec_size);
  w.header(0x30, ec_body);
  w.tlv(0x02, reinterpret_cast<const uint8_t*>("\x01"), 1);
  w.tlv(0x04, ds.data, ds.size);
  if (with_point) {
    w.header(0xA1, der_tlv_size(2 + 2 * c.size));
    write_point(w, span_of(x.get()), span_of(y.get()));
  }
  PyObject* text = nullptr;
  if (!w.ok() || w.size() != total) {
    PyErr_SetString(PyExc_SystemError, "private key DER size mismatch");
  } else {
    f.at(L + 22);
    text = pem_armor_text(n.private_label, der, total);
  }
  core::secure_wipe(der, sizeof der);
  return text;
}

PyObject* jwk_private_general(Frame& f, PyObject* jwk, PyObject* crv) {
  const int L = kLineJwkPrivate;
  // oid, size = CURVES_BY_NAME[crv]
  f.at(L + 8);
  Ref oid, size;
  if (!curve_entry_general(crv, oid, size)) return nullptr;
  // d = _b64u_decode(jwk["d"])
  f.at(L + 9);
  BRM_LET(d, decode_jwk_member_general(jwk, n.d));
  // if len(d) != size: raise ValueError("Invalid private key size for curve")
  f.at(L + 10);
  {
    const int bad = len_ne(d.get(), size.get());
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 11);
      return value_error("Invalid private key size for curve");
    }
  }
  // ec = _der_tlv(0x02, b"\x01") + _der_tlv(0x04, d)
  f.at(L + 12);
  Ref ec;
  {
    BRM_LET(tlv, lookup(n.der_tlv).release());
    BRM_LET(version, call(tlv.get(), n.i0x02, n.one_byte));
    BRM_LET(tlv2, lookup(n.der_tlv).release());
    BRM_LET(scalar, call(tlv2.get(), n.i0x04, d.get()));
    ec = Ref::steal(PyNumber_Add(version.get(), scalar.get()));
    if (!ec) return nullptr;
  }
  // if "x" in jwk and "y" in jwk:
  f.at(L + 13);
  int with_point = PyDict_Contains(jwk, n.x);
  if (with_point > 0) with_point = PyDict_Contains(jwk, n.y);
  if (with_point < 0) return nullptr;
  if (with_point) {
    f.at(L + 14);
    BRM_LET(x, decode_jwk_member_general(jwk, n.x));
    f.at(L + 15);
    BRM_LET(y, decode_jwk_member_general(jwk, n.y));
    f.at(L + 16);
    const int bad = sizes_differ(x.get(), y.get(), size.get());
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 17);
      return value_error("Invalid EC coordinate size for curve");
    }
    // ec += _der_tlv(0xA1, _der_tlv(0x03, b"\x00\x04" + x + y))
    f.at(L + 18);
    BRM_LET(tlv, lookup(n.der_tlv).release());
    BRM_LET(tlv2, lookup(n.der_tlv).release());
    BRM_LET(pt, point_octets(x.get(), y.get()));
    BRM_LET(bits, call(tlv2.get(), n.i0x03, pt.get()));
    BRM_LET(pub, call(tlv.get(), n.i0xA1, bits.get()));
    ec = Ref::steal(PyNumber_InPlaceAdd(ec.get(), pub.get()));
    if (!ec) return nullptr;
  }
  // ec_der = _der_tlv(0x30, ec)
  f.at(L + 19);
  BRM_LET(ec_der, call_global(n.der_tlv, n.i0x30, ec.get()));
  // alg = _der_tlv(0x30, _der_tlv(0x06, OID_EC_PUBLIC_KEY) + _der_tlv(0x06, oid))
  f.at(L + 20);
  BRM_LET(alg, algorithm_general(oid.get()));
  // pkcs8 = _der_tlv(0x30, _der_tlv(0x02, b"\x00") + alg + _der_tlv(0x04, ec_der))
  f.at(L + 21);
  BRM_LET(tlv, lookup(n.der_tlv).release());
  BRM_LET(tlv2, lookup(n.der_tlv).release());
  BRM_LET(version, call(tlv2.get(), n.i0x02, n.zero_byte));
  BRM_LET(head, PyNumber_Add(version.get(), alg.get()));
  BRM_LET(tlv3, lookup(n.der_tlv).release());
  BRM_LET(key, call(tlv3.get(), n.i0x04, ec_der.get()));
  BRM_LET(body, PyNumber_Add(head.get(), key.get()));
  BRM_LET(pkcs8, call(tlv.get(), n.i0x30, body.get()));
  // return _pem_armor("PRIVATE KEY", pkcs8)
  f.at(L + 22);
  return call_global(n.pem_armor, n.private_label, pkcs8.get());
}

PyObject* jwk_private_to_pem(Frame& f, PyObject* const* args) {
  PyObject* jwk = args[0];
  BRM_LET(crv, check_record(f, kLineJwkPrivate, jwk, true));
  if (writers_native()) return jwk_private_native(f, jwk, crv.get());
  return jwk_private_general(f, jwk, crv.get());
}

}  // namespace brm::mod::codec
