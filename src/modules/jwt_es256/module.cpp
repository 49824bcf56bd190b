// brelmorpro.jwt_es256: the table of functions and the module's start-up
// (imports, the P-256 domain parameters, the functions, the originals).
#include "modules/jwt_es256/jwt_es256.h"

namespace brm::mod::jwt {

namespace {

// Each Param holds the parameter name, the ArgKind its argument is checked against, and an
// annotation text, which is null for most kAny parameters.
const Param kTextParam[] = {{"text", ArgKind::kStr, "str"}};
const Param kDataParam[] = {{"data", ArgKind::kBytes, "bytes"}};
const Param kModInvParams[] = {{"value", ArgKind::kInt, "int"}, {"modulus", ArgKind::kInt, "int"}};
const Param kPointParam[] = {{"point", ArgKind::kAny, nullptr}};
const Param kPointAddParams[] = {{"p1", ArgKind::kAny, nullptr}, {"p2", ArgKind::kAny, nullptr}};
const Param kScalarMultParams[] = {{"k", ArgKind::kInt, "int"}, {"point", ArgKind::kAny, nullptr}};
const Param kVerifyParams[] = {{"message", ArgKind::kBytes, "bytes"},
                               {"signature", ArgKind::kBytes, "bytes"},
                               {"public_key_xy", ArgKind::kAny, nullptr}};
const Param kDerParams[] = {{"signature", ArgKind::kBytes, "bytes"}};
const Param kRfc6979Params[] = {{"private_key_d", ArgKind::kInt, "int"}, {"message_hash", ArgKind::kBytes, "bytes"}};
const Param kSignParams[] = {{"message", ArgKind::kBytes, "bytes"},
                             {"private_key_d", ArgKind::kInt, "int"},
                             {"deterministic", ArgKind::kAny, "bool"}};
const Param kJwkParam[] = {{"jwk", ArgKind::kDict, "dict"}};
const Param kValueParam[] = {{"value", ArgKind::kInt, "int"}};
// kid may be a str or None; None means no "kid" member is added to either record.
const Param kKidParam[] = {{"kid", ArgKind::kStrOrNone, "str | None"}};
const Param kSignJwtParams[] = {{"payload", ArgKind::kDict, "dict"},
                                {"private_key_d", ArgKind::kInt, "int"},
                                {"header", ArgKind::kDictOrNone, "dict | None"}};
const Param kSignJwtJwkParams[] = {{"payload", ArgKind::kDict, "dict"},
                                   {"jwk", ArgKind::kDict, "dict"},
                                   {"header", ArgKind::kDictOrNone, "dict | None"}};
// expected_iss and expected_aud take any value, while leeway_seconds must be an int.
const Param kVerifyJwtParams[] = {{"token", ArgKind::kStr, "str"},
                                  {"public_key_xy", ArgKind::kAny, nullptr},
                                  {"expected_iss", ArgKind::kAny, nullptr},
                                  {"expected_aud", ArgKind::kAny, nullptr},
                                  {"leeway_seconds", ArgKind::kInt, "int"}};

// Functions in source order, with the number of trailing parameters that
// have defaults.
// In source order, with the default values of trailing parameters.
const rt::FunctionDef kFunctions[] = {
    {{"_b64url_decode", "_b64url_decode", kLineB64Decode, kTextParam, 1, "bytes", b64url_decode}, nullptr},
    {{"_b64url_encode", "_b64url_encode", kLineB64Encode, kDataParam, 1, "str", b64url_encode_body}, nullptr},
    {{"_mod_inv", "_mod_inv", kLineModInv, kModInvParams, 2, "int", mod_inv}, nullptr},
    {{"_is_on_curve", "_is_on_curve", kLineIsOnCurve, kPointParam, 1, nullptr, is_on_curve}, nullptr},
    {{"_point_add", "_point_add", kLinePointAdd, kPointAddParams, 2, nullptr, point_add}, nullptr},
    {{"_scalar_mult", "_scalar_mult", kLineScalarMult, kScalarMultParams, 2, nullptr, scalar_mult}, nullptr},
    {{"_verify_ecdsa_p256_sha256", "_verify_ecdsa_p256_sha256", kLineVerify, kVerifyParams, 3, nullptr,
      verify_ecdsa},
     nullptr},
    {{"_der_ecdsa_signature_to_raw64", "_der_ecdsa_signature_to_raw64", kLineDer, kDerParams, 1, "bytes",
      der_to_raw},
     nullptr},
    {{"_rfc6979_k_p256_sha256", "_rfc6979_k_p256_sha256", kLineRfc6979, kRfc6979Params, 2, "int", rfc6979}, nullptr},
    {{"_sign_ecdsa_p256_sha256", "_sign_ecdsa_p256_sha256", kLineSign, kSignParams, 3, "bytes", sign_ecdsa}, "True"},
    {{"public_key_xy_from_jwk", "public_key_xy_from_jwk", kLinePublicFromJwk, kJwkParam, 1, nullptr,
      public_key_xy_from_jwk},
     nullptr},
    {{"private_key_d_from_jwk", "private_key_d_from_jwk", kLinePrivateFromJwk, kJwkParam, 1, "int",
      private_key_d_from_jwk},
     nullptr},
    {{"_int_to_b64url_32", "_int_to_b64url_32", kLineIntToB64, kValueParam, 1, "str", int_to_b64url_32}, nullptr},
    {{"generate_es256_keypair", "generate_es256_keypair", kLineGenerate, nullptr, 0, "tuple[int, tuple[int, int]]",
      generate_es256_keypair},
     nullptr},
    {{"generate_es256_keypair_jwk", "generate_es256_keypair_jwk", kLineGenerateJwk, kKidParam, 1,
      "tuple[dict, dict]", generate_es256_keypair_jwk},
     "None"},
    {{"sign_es256_jwt", "sign_es256_jwt", kLineSignJwt, kSignJwtParams, 3, "str", sign_es256_jwt}, "None"},
    {{"sign_es256_jwt_with_jwk", "sign_es256_jwt_with_jwk", kLineSignJwtWithJwk, kSignJwtJwkParams, 3, "str",
      sign_es256_jwt_with_jwk},
     "None"},
    {{"verify_es256_jwt", "verify_es256_jwt", kLineVerifyJwt, kVerifyJwtParams, 5, nullptr, verify_es256_jwt}, "None, None, 30"},
};

// Parses a fixed hexadecimal constant in base 16 into a new int, or null with an error.
PyObject* hex_int(const char* hex) { return PyLong_FromString(hex, nullptr, 16); }

// Interns every name listed in BRM_JWT_NAMES into n and builds the small shared constants; the
// creations are not checked one by one, and rt::all_set(n) decides at the end whether start-up may
// go on.
int build_constants() {
  if (rt::intern_names(n, {BRM_JWT_NAMES(BRM_NAME_TEXT)}) < 0) return -1;
  n.eq_bytes = PyBytes_FromString("=");
  n.empty = PyUnicode_FromString("");
  n.minus_one = PyLong_FromLong(-1);
  n.zero = PyLong_FromLong(0);
  n.one = PyLong_FromLong(1);
  n.two = PyLong_FromLong(2);
  n.three = PyLong_FromLong(3);
  n.thirty_two = PyLong_FromLong(32);
  // sep_tuple is the pair (",", ":"), the separators json.dumps needs for compact output with no
  // spaces.
  n.sep_tuple = Py_BuildValue("(ss)", ",", ":");
  return rt::all_set(n) ? 0 : -1;
}

// Runs the module's top-level statements in source order, each f.at naming the source line of the
// step; the first failure returns -1. After the functions are bound, rt::remember records the
// objects now bound, and each entry with a third field reads its attribute from an entry listed
// earlier, such as base64 before urlsafe_b64encode and _default_decoder before scan_once. The fast
// paths later compare names against these objects.
int body(Frame& f) {
  // import base64, hmac, hashlib, json, secrets, time
  if (rt::bind_imports(f, 1, {"base64", "hmac", "hashlib", "json", "secrets", "time"}) < 0) return -1;
  // Domain parameters of P-256.
  f.at(8);
  // _P256_P, the field prime p, is bound first because _P256_A is derived from it.
  if (rt::bind(f, "_P256_P", hex_int("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF")) < 0) return -1;
  f.at(9);
  {
    // _P256_A is not parsed but computed as the bound P minus 3; for example the low word FFFFFFFF
    // becomes FFFFFFFC. The name is looked up again, so A follows whatever P binding exists at
    // this point.
    Ref p = lookup(n.P);
    if (!p || rt::bind(f, "_P256_A", PyNumber_Subtract(p.get(), n.three)) < 0) return -1;
  }
  f.at(10);
  if (rt::bind(f, "_P256_B", hex_int("5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B")) < 0) return -1;
  f.at(11);
  // _P256_N is the order of the base point; in_scalar_range and the key-pair loop keep scalars in
  // 1 ..< N.
  if (rt::bind(f, "_P256_N", hex_int("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551")) < 0) return -1;
  f.at(12);
  // _P256_GX and _P256_GY are the base point; base_mult_native hands back these very objects when
  // d = 1.
  if (rt::bind(f, "_P256_GX", hex_int("6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296")) < 0) return -1;
  f.at(13);
  if (rt::bind(f, "_P256_GY", hex_int("4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5")) < 0) return -1;
  f.at(14);
  // _INF, the pair (None, None), is the point at infinity; generate_es256_keypair raises when
  // either returned coordinate is None.
  if (rt::bind(f, "_INF", PyTuple_Pack(2, Py_None, Py_None)) < 0) return -1;
  // Functions, in source order.
  if (rt::bind_functions(f, kFunctions) < 0) return -1;
  // Remember the module's own objects for the fast paths' identity tests.
  return rt::remember(g_module, {{&orig.INF, n.INF},
                                 {&orig.P, n.P},
                                 {&orig.A, n.A},
                                 {&orig.B, n.B},
                                 {&orig.N, n.N},
                                 {&orig.GX, n.GX},
                                 {&orig.GY, n.GY},
                                 {&orig.mod_inv, n.mod_inv},
                                 {&orig.is_on_curve, n.is_on_curve},
                                 {&orig.point_add, n.point_add},
                                 {&orig.scalar_mult, n.scalar_mult},
                                 {&orig.b64url_encode, n.b64url_encode},
                                 {&orig.rfc6979, n.rfc6979},
                                 {&orig.base64, n.base64},
                                 {&orig.urlsafe_b64encode, n.urlsafe_b64encode, &orig.base64},
                                 {&orig.urlsafe_b64decode, n.urlsafe_b64decode, &orig.base64},
                                 {&orig.hashlib, n.hashlib},
                                 {&orig.sha256, n.sha256, &orig.hashlib},
                                 {&orig.hmac, n.hmac},
                                 {&orig.hmac_new, n.new_, &orig.hmac},
                                 {&orig.json, n.json},
                                 {&orig.json_dumps, n.dumps, &orig.json},
                                 {&orig.json_encoder_class, n.JSONEncoder, &orig.json},
                                 {&orig.json_loads, n.loads, &orig.json},
                                 {&orig.json_decoder, n.default_decoder, &orig.json},
                                 {&orig.json_scanner, n.scan_once, &orig.json_decoder},
                                 {&orig.b64url_decode, n.b64url_decode},
                                 {&orig.sign_ecdsa, n.sign_ecdsa},
                                 {&orig.verify_ecdsa, n.verify_ecdsa}});
}

}  // namespace

// These are the single definitions of the objects declared extern in the header and shared by
// every file of the engine.
Names n;
Originals orig;
// g_module is the context that BRM_MODULE_STEPS and g_ctx in the header refer to.
rt::ModuleContext g_module = BRM_PACKAGE_CONTEXT(jwt_es256);

}  // namespace brm::mod::jwt

// body reads fields of n such as n.P and n.three, so build_constants must have filled n before
// body runs.
BRM_PACKAGE_MODULE(jwt_es256, ::brm::mod::jwt::g_module, ::brm::mod::jwt::build_constants, ::brm::mod::jwt::body)
