// brelmorpro.license: the "show" command, which prints a token's payload,
// verified first when a public key file is given.
#include "modules/common.h"

namespace brm::mod {
namespace {

rt::ModuleContext g_module = BRM_PACKAGE_CONTEXT(license);
rt::ModuleContext& ctx() { return g_module; }

// Verifies `token` against the key in args.public; returns the payload.
PyObject* verified_payload(Frame& f, PyObject* args, PyObject* token) {
  // from .jwt_es256 import verify_es256_jwt, public_key_xy_from_jwk
  f.at(10);
  BRM_LET(verify, import_name(ctx(), ".jwt_es256", "verify_es256_jwt"));
  BRM_LET(xy_from_jwk, import_name(ctx(), ".jwt_es256", "public_key_xy_from_jwk"));
  // from .decodekey import pem_public_key_to_der, der_spki_ec_to_jwk
  f.at(11);
  BRM_LET(pem_to_der, import_name(ctx(), ".decodekey", "pem_public_key_to_der"));
  BRM_LET(der_to_jwk, import_name(ctx(), ".decodekey", "der_spki_ec_to_jwk"));
  // der = pem_public_key_to_der(args.public.read_text())
  f.at(13);
  BRM_LET(key_path, PyObject_GetAttrString(args, "public"));
  BRM_LET(pem, PyObject_CallMethod(key_path.get(), "read_text", nullptr));
  BRM_LET(der, call(pem_to_der.get(), pem.get()));
  // jwk = der_spki_ec_to_jwk(der)
  f.at(14);
  BRM_LET(jwk, call(der_to_jwk.get(), der.get()));
  // xy = public_key_xy_from_jwk(jwk)
  f.at(15);
  BRM_LET(xy, call(xy_from_jwk.get(), jwk.get()));
  // payload = verify_es256_jwt(token, xy)
  f.at(17);
  return call(verify.get(), token, xy.get());
}

// payload = json.loads(base64.urlsafe_b64decode(token.split(".")[1] + "==="))
PyObject* unverified_payload(Frame& f, PyObject* token) {
  f.at(20);
  BRM_LET(json, lookup_name(ctx(), "json"));
  BRM_LET(loads, PyObject_GetAttrString(json.get(), "loads"));
  BRM_LET(base64, lookup_name(ctx(), "base64"));
  BRM_LET(decode, PyObject_GetAttrString(base64.get(), "urlsafe_b64decode"));
  BRM_LET(pieces, PyObject_CallMethod(token, "split", "s", "."));
  BRM_LET(index, PyLong_FromLong(1));
  BRM_LET(segment, PyObject_GetItem(pieces.get(), index.get()));
  BRM_LET(padding, PyUnicode_FromString("==="));
  BRM_LET(padded, PyNumber_Add(segment.get(), padding.get()));
  BRM_LET(raw, call(decode.get(), padded.get()));
  return call(loads.get(), raw.get());
}

// def showJwt(args):
PyObject* show_jwt(Frame& f, PyObject* const* argv) {
  PyObject* args = argv[0];
  // token = args.jwt.read_text()
  f.at(6);
  BRM_LET(token_path, PyObject_GetAttrString(args, "jwt"));
  BRM_LET(token, PyObject_CallMethod(token_path.get(), "read_text", nullptr));
  // if args.public:
  f.at(8);
  BRM_LET(key_path, PyObject_GetAttrString(args, "public"));
  const int with_key = PyObject_IsTrue(key_path.get());
  if (with_key < 0) return nullptr;
  BRM_LET(payload, with_key ? verified_payload(f, args, token.get()) : unverified_payload(f, token.get()));
  // print(payload)
  f.at(21);
  BRM_LET(print, lookup_name(ctx(), "print"));
  BRM_LET(printed, call(print.get(), payload.get()));
  Py_RETURN_NONE;
}

const Param kArgsParam[] = {{"args", ArgKind::kAny, nullptr}};
const FuncSpec kShowJwt{"showJwt", "showJwt", 4, kArgsParam, 1, nullptr, show_jwt};

int body(Frame& f) {
  // import json, base64
  f.at(1);
  if (rt::bind_import(f, "json") < 0) return -1;
  f.at(2);
  if (rt::bind_import(f, "base64") < 0) return -1;
  return rt::bind_function(f, kShowJwt);
}

}  // namespace
}  // namespace brm::mod

BRM_PACKAGE_MODULE(license, ::brm::mod::g_module, nullptr, ::brm::mod::body)
