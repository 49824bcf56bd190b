// Public keys: SubjectPublicKeyInfo to a JWK record (`der_spki_ec_to_jwk`)
// and a record to PEM (`jwk_public_key_to_pem`).  The point is uncompressed,
// 04 || X || Y, each coordinate the curve's size.
#include "modules/decodekey/decodekey.h"

namespace brm::mod::codec {

// ================================================================ der_spki_ec_to_jwk

PyObject* spki_native(Frame& f, PyObject* der_obj, PyObject* kid) {
  const int L = kLineSpki;
  const DerSpan der = span_of(der_obj);
  DerTlv outer, alg, bits, oid1, oid2;
  // read_outer_native takes the whole input as a single SEQUENCE (tag 0x30) whose end must equal
  // der.size, so any bytes after it fail with the given message.
  if (!read_outer_native(f, L + 1, der, &outer, "Invalid DER SPKI")) return nullptr;
  // spki is the SEQUENCE's contents, and every later offset (kStart, alg.next) counts from it
  // rather than from der.
  const DerSpan spki = outer.value(der);
  f.at(L + 4);
  if (!read_native(spki, kStart, &alg)) return nullptr;
  f.at(L + 5);
  if (alg.tag != 0x30) {
    f.at(L + 6);
    return value_error("Invalid algorithm identifier");
  }
  f.at(L + 7);
  if (!read_native(spki, alg.next, &bits)) return nullptr;
  f.at(L + 8);
  // The subjectPublicKey must be the second and last element: its end has to equal spki.size, so a
  // third element inside the SEQUENCE is rejected.
  if (bits.tag != 0x03 || !bits.next.equals(spki.size)) {
    f.at(L + 9);
    return value_error("Invalid subjectPublicKey BIT STRING");
  }
  const DerSpan alg_contents = alg.value(spki);
  f.at(L + 10);
  if (!read_native(alg_contents, kStart, &oid1)) return nullptr;
  f.at(L + 11);
  if (!read_native(alg_contents, oid1.next, &oid2)) return nullptr;
  f.at(L + 12);
  // The AlgorithmIdentifier must hold exactly two OIDs, the key type and then the curve; a third
  // element of any kind makes oid2.next differ from alg_contents.size.
  if (oid1.tag != 0x06 || oid2.tag != 0x06 || !oid2.next.equals(alg_contents.size)) {
    f.at(L + 13);
    return value_error("Invalid algorithm OIDs");
  }
  f.at(L + 14);
  if (!span_equals(oid1.value(alg_contents), kOidEcPublicKey, sizeof kOidEcPublicKey)) {
    f.at(L + 15);
    return value_error("Not an EC public key");
  }
  f.at(L + 16);
  // curve_index_of_oid gives an index into kCurves, or a negative value when the curve OID is not
  // in the table.
  const int curve = curve_index_of_oid(oid2.value(alg_contents));
  if (curve < 0) {
    f.at(L + 17);
    return value_error("Unsupported EC curve");
  }
  const size_t size = kCurves[curve].size;
  const DerSpan bitstr = bits.value(spki);
  f.at(L + 19);
  // The first BIT STRING octet counts unused bits, and only 0 is accepted; the size test comes
  // first so that data[0] is never read from an empty string.
  if (bitstr.size < 1 || bitstr.data[0] != 0) {
    f.at(L + 20);
    return value_error("Invalid BIT STRING");
  }
  const DerSpan point = bitstr.sub(1, bitstr.size - 1);
  f.at(L + 22);
  // For a curve whose size is 32, point must be 65 octets: the 0x04 marker, then 32 of X and 32 of
  // Y. Compressed forms (0x02 or 0x03, 33 octets) fail here.
  if (point.size != 1 + 2 * size || point.data[0] != 0x04) {
    f.at(L + 23);
    return value_error("Only uncompressed EC points are supported");
  }
  f.at(L + 26);
  // X starts right after the marker and Y right after X; each becomes unpadded Base64url text of
  // exactly size octets.
  BRM_LET(x, b64u_text(point.data + 1, size));
  BRM_LET(y, b64u_text(point.data + 1 + size, size));
  BRM_LET(jwk, new_record(orig.curve_names[curve]));
  if (PyDict_SetItem(jwk.get(), n.x, x.get()) < 0 || PyDict_SetItem(jwk.get(), n.y, y.get()) < 0) return nullptr;
  f.at(L + 27);
  // add_kid sets kid only when kid is truthy, so None or an empty string leaves it out; a failing
  // truth test returns -1 with the error pending.
  if (add_kid(jwk.get(), kid) < 0) return nullptr;
  f.at(L + 29);
  return jwk.release();
}

// The step-by-step path: each helper, constant and table is looked up by name when it is used, and
// every comparison goes through the interpreter, so a rebound CURVES, OID or _read_tlv is
// honoured.
PyObject* spki_general(Frame& f, PyObject* der, PyObject* kid) {
  const int L = kLineSpki;
  Tlv3 outer, alg, bits, oid1, oid2;
  // tag, spki, end = _read_tlv(der, 0); if tag != 0x30 or end != len(der): raise ...
  if (!read_outer_general(f, L + 1, der, outer, "Invalid DER SPKI")) return nullptr;
  PyObject* spki = outer.value.get();
  // tag, alg, i = _read_tlv(spki, 0)
  f.at(L + 4);
  if (!read_general(spki, n.i0, alg)) return nullptr;
  f.at(L + 5);
  {
    const int bad = ne(alg.tag.get(), n.i0x30);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 6);
      return value_error("Invalid algorithm identifier");
    }
  }
  // tag, bitstr, j = _read_tlv(spki, i)
  f.at(L + 7);
  if (!read_general(spki, alg.next.get(), bits)) return nullptr;
  f.at(L + 8);
  {
    int bad = ne(bits.tag.get(), n.i0x03);
    // The tag test runs first and the length test only if it passed, keeping the short-circuit of
    // `or`; -1 from either stops here with the error pending.
    if (bad == 0) bad = ne_len(bits.next.get(), spki);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 9);
      return value_error("Invalid subjectPublicKey BIT STRING");
    }
  }
  // t1, oid1, k = _read_tlv(alg, 0); t2, oid2, k = _read_tlv(alg, k)
  f.at(L + 10);
  if (!read_general(alg.value.get(), n.i0, oid1)) return nullptr;
  f.at(L + 11);
  if (!read_general(alg.value.get(), oid1.next.get(), oid2)) return nullptr;
  f.at(L + 12);
  {
    int bad = ne(oid1.tag.get(), n.i0x06);
    if (bad == 0) bad = ne(oid2.tag.get(), n.i0x06);
    if (bad == 0) bad = ne_len(oid2.next.get(), alg.value.get());
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 13);
      return value_error("Invalid algorithm OIDs");
    }
  }
  // if oid1 != OID_EC_PUBLIC_KEY: raise ValueError("Not an EC public key")
  f.at(L + 14);
  {
    // OID is fetched again at this step and compared with `!=`, so whatever value that name holds
    // now decides what counts as an EC key.
    BRM_LET(expected, lookup(n.OID).release());
    const int bad = ne(oid1.value.get(), expected.get());
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 15);
      return value_error("Not an EC public key");
    }
  }
  // if oid2 not in CURVES: raise ValueError("Unsupported EC curve")
  f.at(L + 16);
  {
    // CURVES is looked up twice, once for the membership test and once for the subscript, because
    // each reference to the name is evaluated on its own.
    BRM_LET(curves, lookup(n.CURVES).release());
    const int known = PySequence_Contains(curves.get(), oid2.value.get());
    if (known < 0) return nullptr;
    if (!known) {
      f.at(L + 17);
      return value_error("Unsupported EC curve");
    }
  }
  // crv, size = CURVES[oid2]
  f.at(L + 18);
  Ref crv, size;
  {
    BRM_LET(curves, lookup(n.CURVES).release());
    BRM_LET(entry, PyObject_GetItem(curves.get(), oid2.value.get()));
    if (unpack_pair(entry.get(), crv, size) < 0) return nullptr;
  }
  PyObject* bitstr = bits.value.get();
  // if len(bitstr) < 1 or bitstr[0] != 0: raise ValueError("Invalid BIT STRING")
  f.at(L + 19);
  {
    BRM_LET(len, len_of(bitstr).release());
    // len(bitstr) < 1 is tested before bitstr[0] is read, so an empty BIT STRING fails with the
    // message rather than with an IndexError.
    int bad = compare(len.get(), n.i1, Py_LT);
    if (bad == 0) {
      BRM_LET(unused, PyObject_GetItem(bitstr, n.i0));
      bad = ne(unused.get(), n.i0);
    }
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 20);
      return value_error("Invalid BIT STRING");
    }
  }
  // point = bitstr[1:]
  f.at(L + 21);
  BRM_LET(point, slice(bitstr, n.i1, nullptr));
  // if len(point) != 1 + 2 * size or point[0] != 0x04: raise ...
  f.at(L + 22);
  // With size 32, two_size is 64 and expected is 65; len_ne then compares len(point) against it,
  // with len on the left.
  BRM_LET(two_size, PyNumber_Multiply(n.i2, size.get()));
  {
    BRM_LET(expected, PyNumber_Add(n.i1, two_size.get()));
    int bad = len_ne(point.get(), expected.get());
    if (bad == 0) {
      BRM_LET(first, PyObject_GetItem(point.get(), n.i0));
      bad = ne(first.get(), n.i0x04);
    }
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 23);
      return value_error("Only uncompressed EC points are supported");
    }
  }
  // x = point[1:1 + size]; y = point[1 + size:]
  f.at(L + 24);
  // With size 32, x = point[1:33] and y = point[33:], so y takes everything after X; the length
  // test above makes that exactly size octets.
  BRM_LET(one_size, PyNumber_Add(n.i1, size.get()));
  BRM_LET(x, slice(point.get(), n.i1, one_size.get()));
  f.at(L + 25);
  BRM_LET(one_size2, PyNumber_Add(n.i1, size.get()));
  BRM_LET(y, slice(point.get(), one_size2.get(), nullptr));
  // jwk = {"kty": "EC", "crv": crv, "x": _b64u(x), "y": _b64u(y)}
  f.at(L + 26);
  // Both coordinates go through whatever b64u function the name holds at call time.
  BRM_LET(x_text, call_global(n.b64u, x.get()));
  BRM_LET(y_text, call_global(n.b64u, y.get()));
  BRM_LET(jwk, new_record(crv.get()));
  if (PyDict_SetItem(jwk.get(), n.x, x_text.get()) < 0 || PyDict_SetItem(jwk.get(), n.y, y_text.get()) < 0)
    return nullptr;
  // if kid: jwk["kid"] = kid
  f.at(L + 27);
  if (add_kid(jwk.get(), kid) < 0) return nullptr;
  f.at(L + 29);
  return jwk.release();
}

// The native path runs only when all four checks hold; otherwise the general one runs. Both take
// the same arguments and return a new JWK dict, or null with an exception set.
PyObject* spki_to_jwk(Frame& f, PyObject* const* args) {
  PyObject *der = args[0], *kid = args[1];
  if (read_tlv_native() && oid_native() && curves_same() && b64u_native()) return spki_native(f, der, kid);
  return spki_general(f, der, kid);
}

PyObject* jwk_public_general(Frame& f, PyObject* jwk, PyObject* crv);

PyObject* jwk_public_native(Frame& f, PyObject* jwk, PyObject* crv) {
  const int L = kLineJwkPublic;
  f.at(L + 8);
  // curve_entry_native returns -1 for a raised error, another negative value for an entry it
  // cannot serve (handed to the general path), and otherwise an index into kCurves.
  const int index = curve_entry_native(crv);
  if (index == -1) return nullptr;
  if (index < 0) return jwk_public_general(f, jwk, crv);
  const Curve& c = kCurves[index];
  f.at(L + 9);
  BRM_LET(x, decode_jwk_member_native(jwk, n.x));
  f.at(L + 10);
  BRM_LET(y, decode_jwk_member_native(jwk, n.y));
  f.at(L + 11);
  const DerSpan xs = span_of(x.get()), ys = span_of(y.get());
  // Both decoded coordinates must be exactly the curve size. For example, a 31-octet x on a
  // 32-octet curve is rejected, not left-padded.
  if (xs.size != c.size || ys.size != c.size) {
    f.at(L + 12);
    return value_error("Invalid EC coordinate size for curve");
  }
  f.at(L + 13);
  // body is the AlgorithmIdentifier plus the BIT STRING TLV. That TLV holds 2 + 2*size octets: the
  // unused-bits octet 0, the 0x04 marker, X and Y. For size 32 this is 66 octets; total adds the
  // outer SEQUENCE header.
  const size_t body = algorithm_size(c) + der_tlv_size(2 + 2 * c.size);
  const size_t total = der_tlv_size(body);
  uint8_t der[256];
  DerWriter w(der, sizeof der);
  w.header(0x30, body);
  write_algorithm(w, c);
  f.at(L + 14);
  write_point(w, xs, ys);
  f.at(L + 15);
  // The encoding is armored only when the writer reports ok and exactly total octets were written
  // into the 256-octet buffer; otherwise a SystemError is raised.
  if (!w.ok() || w.size() != total) {
    PyErr_SetString(PyExc_SystemError, "public key DER size mismatch");
    return nullptr;
  }
  f.at(L + 16);
  return pem_armor_text(n.public_label, der, total);
}

PyObject* jwk_public_general(Frame& f, PyObject* jwk, PyObject* crv) {
  const int L = kLineJwkPublic;
  // oid, size = CURVES_BY_NAME[crv]
  f.at(L + 8);
  Ref oid, size;
  // curve_entry_general yields the curve OID and the coordinate size for crv, or false with an
  // exception set.
  if (!curve_entry_general(crv, oid, size)) return nullptr;
  // x = _b64u_decode(jwk["x"]); y = _b64u_decode(jwk["y"])
  f.at(L + 9);
  BRM_LET(x, decode_jwk_member_general(jwk, n.x));
  f.at(L + 10);
  BRM_LET(y, decode_jwk_member_general(jwk, n.y));
  // if len(x) != size or len(y) != size: raise ...
  f.at(L + 11);
  {
    // sizes_differ gives 1 when len(x) or len(y) differs from size, 0 when both match, and -1 on
    // error.
    const int bad = sizes_differ(x.get(), y.get(), size.get());
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 12);
      return value_error("Invalid EC coordinate size for curve");
    }
  }
  // alg = _der_tlv(0x30, _der_tlv(0x06, OID_EC_PUBLIC_KEY) + _der_tlv(0x06, oid))
  f.at(L + 13);
  BRM_LET(alg, algorithm_general(oid.get()));
  // spk = _der_tlv(0x03, b"\x00\x04" + x + y)
  f.at(L + 14);
  BRM_LET(tlv, lookup(n.der_tlv).release());
  BRM_LET(pt, point_octets(x.get(), y.get()));
  BRM_LET(spk, call(tlv.get(), n.i0x03, pt.get()));
  // der = _der_tlv(0x30, alg + spk)
  f.at(L + 15);
  // der_tlv is looked up a second time for the outer SEQUENCE, matching the second reference to
  // the name.
  BRM_LET(tlv2, lookup(n.der_tlv).release());
  BRM_LET(both, PyNumber_Add(alg.get(), spk.get()));
  BRM_LET(der, call(tlv2.get(), n.i0x30, both.get()));
  // return _pem_armor("PUBLIC KEY", der)
  f.at(L + 16);
  return call_global(n.pem_armor, n.public_label, der.get());
}

PyObject* jwk_public_to_pem(Frame& f, PyObject* const* args) {
  PyObject* jwk = args[0];
  // check_record validates the record and yields its crv before either path runs; writers_native
  // then decides which path builds the PEM.
  BRM_LET(crv, check_record(f, kLineJwkPublic, jwk, false));
  if (writers_native()) return jwk_public_native(f, jwk, crv.get());
  return jwk_public_general(f, jwk, crv.get());
}

}  // namespace brm::mod::codec
