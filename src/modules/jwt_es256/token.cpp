// Compact tokens (`sign_es256_jwt`, `sign_es256_jwt_with_jwk`,
// `verify_es256_jwt`): header and payload as compact, key-sorted JSON, each
// Base64url-encoded, joined by "." with the raw signature over the first two.
#include "modules/jwt_es256/jwt_es256.h"

#include <initializer_list>

namespace brm::mod::jwt {

// ---------------------------------------------------------------- compact tokens

// json.dumps(obj, separators=(",", ":"), sort_keys=True).encode("utf-8")
//
// `json.dumps` with those settings builds a fresh encoder object on every
// call; its result comes from the interpreter's C encoder made with
// (markers, default, encode_basestring_ascii, None, ":", ",", True, False,
// True).  While `json` and the pieces `dumps` uses are the originals, one
// such C encoder is kept and reused: same text, a fraction of the cost.  Its
// circular-reference markers must start empty, so after any failure it is
// dropped and made again.
struct CachedJsonEncoder {
  PyObject* encoder = nullptr;  // the C encoder, or null until made
  PyObject* markers = nullptr;
} g_json;

// `json` and the objects that its `dumps` relies on are the originals.
bool json_is_original(PyObject* json) {
  if (json != orig.json) return false;
  return attr_is_original(json, n.dumps, orig.json_dumps) &&
         attr_is_original(json, n.JSONEncoder, orig.json_encoder_class);
}

void drop_json_encoder() {
  Py_CLEAR(g_json.encoder);
  Py_CLEAR(g_json.markers);
}

// The C encoder for compact, key-sorted ASCII JSON, or null (no error) when
// the interpreter offers none.
PyObject* json_encoder() {
  if (g_json.encoder != nullptr && PyDict_Size(g_json.markers) == 0) return g_json.encoder;
  drop_json_encoder();
  Ref encoder_module = Ref::steal(PyImport_ImportModule("json.encoder"));
  if (!encoder_module) return nullptr;
  Ref make = Ref::steal(PyObject_GetAttrString(encoder_module.get(), "c_make_encoder"));
  Ref ascii = Ref::steal(PyObject_GetAttrString(encoder_module.get(), "encode_basestring_ascii"));
  if (!make || !ascii) return nullptr;
  if (make.get() == Py_None) return nullptr;
  Ref prototype = Ref::steal(PyObject_CallNoArgs(orig.json_encoder_class));
  Ref default_fn = prototype ? Ref::steal(PyObject_GetAttrString(prototype.get(), "default")) : Ref();
  Ref markers = Ref::steal(PyDict_New());
  if (!default_fn || !markers) return nullptr;
  PyObject* encoder = PyObject_CallFunction(make.get(), "OOOOssOOO", markers.get(), default_fn.get(), ascii.get(),
                                            Py_None, ":", ",", Py_True, Py_False, Py_True);
  if (encoder == nullptr) return nullptr;
  g_json.encoder = encoder;
  g_json.markers = markers.release();
  return encoder;
}

PyObject* json_text(PyObject* encoder, PyObject* obj) {
  Ref chunks = Ref::steal(call(encoder, obj, n.zero));
  Ref text = chunks ? Ref::steal(PyUnicode_Join(n.empty, chunks.get())) : Ref();
  if (!text) drop_json_encoder();
  return text.release();
}

PyObject* json_bytes(PyObject* obj) {
  BRM_LET(json, lookup(n.json).release());
  if (json_is_original(json.get())) {
    PyObject* encoder = json_encoder();  // borrowed
    if (encoder == nullptr && PyErr_Occurred()) return nullptr;
    if (encoder != nullptr) {
      BRM_LET(text, json_text(encoder, obj));
      return PyUnicode_AsUTF8String(text.get());
    }
  }
  BRM_LET(dumps, PyObject_GetAttr(json.get(), n.dumps));
  PyObject* argv[] = {nullptr, obj, n.sep_tuple, Py_True};
  BRM_LET(kwnames, PyTuple_Pack(2, n.separators, n.sort_keys));
  BRM_LET(text, PyObject_Vectorcall(dumps.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  return call_method(text.get(), n.encode, n.utf8);
}

// H + "." + P [+ "." + S]
PyObject* join_dot(std::initializer_list<PyObject*> parts) {
  BRM_LET(list, PyList_New(0));
  for (PyObject* p : parts)
    if (PyList_Append(list.get(), p) < 0) return nullptr;
  return PyUnicode_Join(n.dot, list.get());
}

PyObject* sign_es256_jwt(Frame& f, PyObject* const* args) {
  PyObject *payload = args[0], *d = args[1], *header = args[2];
  const int L = kLineSignJwt;
  // Without header members of the caller's, natively (token_native.cpp).
  if (header == Py_None || PyDict_Size(header) == 0) {
    PyObject* token = nullptr;
    const int done = token_sign_native(f, payload, d, &token);
    if (done != 0) return done > 0 ? token : nullptr;
  }
  // jwt_header = {"alg": "ES256", "typ": "JWT"}
  f.at(L + 1);
  BRM_LET(jwt_header, PyDict_New());
  if (PyDict_SetItem(jwt_header.get(), n.alg, n.ES256) < 0 || PyDict_SetItem(jwt_header.get(), n.typ, n.JWT) < 0)
    return nullptr;
  // if header: jwt_header.update(header)
  f.at(L + 2);
  if (header != Py_None && PyDict_Size(header) > 0) {
    f.at(L + 3);
    if (PyDict_Update(jwt_header.get(), header) < 0) return nullptr;
  }
  // if jwt_header.get("alg") != "ES256": raise ValueError("Header alg must be ES256")
  f.at(L + 4);
  const int bad = member_differs(jwt_header.get(), n.alg, n.ES256);
  if (bad < 0) return nullptr;
  if (bad) {
    f.at(L + 5);
    return value_error("Header alg must be ES256");
  }
  f.at(L + 6);
  BRM_LET(header_json, json_bytes(jwt_header.get()));
  f.at(L + 7);
  BRM_LET(payload_json, json_bytes(payload));
  f.at(L + 8);
  BRM_LET(H, call_global(n.b64url_encode, header_json.get()));
  f.at(L + 9);
  BRM_LET(P, call_global(n.b64url_encode, payload_json.get()));
  f.at(L + 10);
  BRM_LET(hp, join_dot({H.get(), P.get()}));
  BRM_LET(signing_input, call_method(hp.get(), n.encode, n.ascii));
  // signature = _sign_ecdsa_p256_sha256(signing_input, private_key_d, deterministic=True)
  f.at(L + 11);
  BRM_LET(sign_fn, lookup(n.sign_ecdsa).release());
  PyObject* argv[] = {nullptr, signing_input.get(), d, Py_True};
  BRM_LET(kwnames, PyTuple_Pack(1, n.deterministic));
  BRM_LET(signature,
          PyObject_Vectorcall(sign_fn.get(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  f.at(L + 12);
  BRM_LET(S, call_global(n.b64url_encode, signature.get()));
  return join_dot({H.get(), P.get(), S.get()});
}

PyObject* sign_es256_jwt_with_jwk(Frame& f, PyObject* const* args) {
  PyObject *payload = args[0], *jwk = args[1], *header = args[2];
  // d = private_key_d_from_jwk(jwk)
  f.at(kLineSignJwtWithJwk + 1);
  BRM_LET(d, call_global(n.private_from_jwk, jwk));
  // return sign_es256_jwt(payload, d, header=header)
  f.at(kLineSignJwtWithJwk + 2);
  BRM_LET(sign_fn, lookup(n.sign_jwt).release());
  PyObject* argv[] = {nullptr, payload, d.get(), header};
  BRM_LET(kwnames, PyTuple_Pack(1, n.header));
  return PyObject_Vectorcall(sign_fn.get(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
}

// json.loads(_b64url_decode(segment))
PyObject* decode_segment(PyObject* segment) {
  BRM_LET(raw, call_global(n.b64url_decode, segment));
  BRM_LET(json, lookup(n.json).release());
  BRM_LET(loads, PyObject_GetAttr(json.get(), n.loads));
  return call(loads.get(), raw.get());
}

// obj.get(name), through the object's own `get`.
PyObject* get_member(PyObject* obj, PyObject* name) { return call_method(obj, n.get, name); }

// int(payload[name]) when `name in payload`; returns a new int, or None when
// the claim is absent.
PyObject* time_claim(PyObject* payload, PyObject* name, int& present) {
  present = PySequence_Contains(payload, name);
  if (present <= 0) return present < 0 ? nullptr : Py_NewRef(Py_None);
  BRM_LET(value, PyObject_GetItem(payload, name));
  return PyNumber_Long(value.get());
}

// The steps of `verify_es256_jwt` up to the signature check; returns the
// payload.
PyObject* verify_signed(Frame& f, PyObject* token, PyObject* public_key_xy) {
  const int L = kLineVerifyJwt;
  // header_b64, payload_b64, signature_b64 = token.split(".")
  f.at(L + 1);
  BRM_LET(parts, PyUnicode_Split(token, n.dot, -1));
  PyObject* seg[3];
  if (api().unpack(parts.get(), 3, seg) < 0) return nullptr;
  Ref h64 = Ref::steal(seg[0]), p64 = Ref::steal(seg[1]), s64 = Ref::steal(seg[2]);
  f.at(L + 2);
  BRM_LET(header, decode_segment(h64.get()));
  f.at(L + 3);
  BRM_LET(payload, decode_segment(p64.get()));
  f.at(L + 4);
  Ref signature = Ref::steal(call_global(n.b64url_decode, s64.get()));
  if (!signature) return nullptr;
  // if len(signature) != 64: signature = _der_ecdsa_signature_to_raw64(signature)
  f.at(L + 5);
  const Py_ssize_t sig_len = PyObject_Length(signature.get());
  if (sig_len < 0) return nullptr;
  if (sig_len != 64) {
    f.at(L + 6);
    signature = Ref::steal(call_global(n.der_to_raw, signature.get()));
    if (!signature) return nullptr;
  }
  // if header.get("alg") != "ES256": raise ValueError("Unexpected alg")
  f.at(L + 7);
  {
    BRM_LET(alg, get_member(header.get(), n.alg));
    const int bad = compare(alg.get(), n.ES256, Py_NE);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 8);
      return value_error("Unexpected alg");
    }
  }
  // typ = header.get("typ"); if typ is not None and typ != "JWT": raise ValueError("Unexpected typ")
  f.at(L + 9);
  {
    BRM_LET(typ, get_member(header.get(), n.typ));
    int bad = 0;
    if (typ.get() != Py_None) bad = compare(typ.get(), n.JWT, Py_NE);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 10);
      return value_error("Unexpected typ");
    }
  }
  // if not _verify_ecdsa_p256_sha256((header_b64 + "." + payload_b64).encode("ascii"), signature, public_key_xy)
  f.at(L + 11);
  {
    BRM_LET(hp, join_dot({h64.get(), p64.get()}));
    BRM_LET(signing_input, call_method(hp.get(), n.encode, n.ascii));
    BRM_LET(ok, call_global(n.verify_ecdsa, signing_input.get(), signature.get(), public_key_xy));
    const int good = PyObject_IsTrue(ok.get());
    if (good < 0) return nullptr;
    if (!good) {
      f.at(L + 12);
      return value_error("Invalid signature");
    }
  }
  return payload.release();
}

PyObject* verify_es256_jwt(Frame& f, PyObject* const* args) {
  PyObject *token = args[0], *public_key_xy = args[1], *expected_iss = args[2], *expected_aud = args[3],
           *leeway = args[4];
  const int L = kLineVerifyJwt;
  // Up to the signature check natively where the names and the token allow
  // (token_native.cpp), else step by step.
  Ref payload;
  const int done = token_verify_is_native() ? token_verify_native(f, token, public_key_xy, payload) : 0;
  if (done < 0) return nullptr;
  if (done == 0 && !(payload = Ref::steal(verify_signed(f, token, public_key_xy)))) return nullptr;
  // now = int(time.time())
  f.at(L + 13);
  BRM_LET(time_mod, lookup(n.time).release());
  BRM_LET(now_float, call_method(time_mod.get(), n.time));
  BRM_LET(now, PyNumber_Long(now_float.get()));
  // if "exp" in payload and now > int(payload["exp"]) + leeway_seconds: "Token expired"
  int present = 0;
  f.at(L + 14);
  {
    BRM_LET(exp, time_claim(payload.get(), n.exp, present));
    if (present) {
      f.at(L + 15);
      BRM_LET(limit, PyNumber_Add(exp.get(), leeway));
      const int late = compare(now.get(), limit.get(), Py_GT);
      if (late < 0) return nullptr;
      if (late) {
        f.at(L + 16);
        return value_error("Token expired");
      }
    }
  }
  // if "nbf" in payload and now + leeway_seconds < int(payload["nbf"]): "Token not yet valid"
  f.at(L + 17);
  {
    BRM_LET(nbf, time_claim(payload.get(), n.nbf, present));
    if (present) {
      f.at(L + 18);
      BRM_LET(shifted, PyNumber_Add(now.get(), leeway));
      const int early = compare(shifted.get(), nbf.get(), Py_LT);
      if (early < 0) return nullptr;
      if (early) {
        f.at(L + 19);
        return value_error("Token not yet valid");
      }
    }
  }
  // if "iat" in payload and int(payload["iat"]) > now + leeway_seconds: "Invalid iat"
  f.at(L + 20);
  {
    BRM_LET(iat, time_claim(payload.get(), n.iat, present));
    if (present) {
      f.at(L + 21);
      BRM_LET(shifted, PyNumber_Add(now.get(), leeway));
      const int future = compare(iat.get(), shifted.get(), Py_GT);
      if (future < 0) return nullptr;
      if (future) {
        f.at(L + 22);
        return value_error("Invalid iat");
      }
    }
  }
  // if expected_iss is not None and payload.get("iss") != expected_iss: "Invalid issuer"
  f.at(L + 23);
  if (expected_iss != Py_None) {
    BRM_LET(iss, get_member(payload.get(), n.iss));
    const int bad = compare(iss.get(), expected_iss, Py_NE);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 24);
      return value_error("Invalid issuer");
    }
  }
  // Audience: an equal text, or a list holding the expected value.
  f.at(L + 25);
  if (expected_aud != Py_None) {
    f.at(L + 26);
    BRM_LET(aud, get_member(payload.get(), n.aud));
    int ok = 0;
    if (PyUnicode_Check(aud.get())) {
      f.at(L + 28);
      ok = compare(aud.get(), expected_aud, Py_EQ);
    } else if (PyList_Check(aud.get())) {
      f.at(L + 31);
      ok = PySequence_Contains(aud.get(), expected_aud);
    }
    if (ok < 0) return nullptr;
    if (!ok) return value_error("Invalid audience");
  }
  f.at(L + 35);
  return payload.release();
}

}  // namespace brm::mod::jwt
