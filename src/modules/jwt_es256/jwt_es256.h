// brelmorpro.jwt_es256, the ES256 engine, as its files share it.  One file
// per layer, each naming the module functions it defines:
//
//   base64url.cpp     unpadded Base64url
//   arithmetic.cpp    modular inversion, on-curve test, affine point
//                     addition and scalar multiplication on P-256
//   ecdsa.cpp         ECDSA signing and verification, DER signatures
//   nonce.cpp         RFC 6979 nonces
//   jwk.cpp           JWK access
//   keypair.cpp       key-pair generation
//   token.cpp         compact JWS/JWT signing and verification
//   token_native.cpp  their native path, while the names are the originals
//   module.cpp        the table of functions and the start-up
//
// Every function has two paths with identical results.  The general path is
// the affine algorithm carried out step by step on the interpreter's integers,
// with every module-level name looked up when it is used, so replacing e.g.
// `_point_add` or `base64` in the module is honoured.  The fast path hands the
// arithmetic to the native P-256 core; it is taken only when every name the
// algorithm would look up still refers to the module's own object (its
// original, `orig`) and the inputs are exact tuples of ints on which both
// paths agree (in range, on the curve where the core needs it).
#pragma once

#include "modules/common.h"
#include "runtime/package.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace brm::mod::jwt {


// ---------------------------------------------------------------- names and originals

// Interned names, built once per process.
#define BRM_JWT_NAMES(X)                                                                          \
  X(INF, "_INF") X(P, "_P256_P") X(A, "_P256_A") X(B, "_P256_B") X(N, "_P256_N")                 \
  X(GX, "_P256_GX") X(GY, "_P256_GY") X(mod_inv, "_mod_inv") X(is_on_curve, "_is_on_curve")      \
  X(point_add, "_point_add") X(scalar_mult, "_scalar_mult") X(b64url_encode, "_b64url_encode")   \
  X(b64url_decode, "_b64url_decode") X(verify_ecdsa, "_verify_ecdsa_p256_sha256")                \
  X(der_to_raw, "_der_ecdsa_signature_to_raw64") X(rfc6979, "_rfc6979_k_p256_sha256")            \
  X(sign_ecdsa, "_sign_ecdsa_p256_sha256") X(public_from_jwk, "public_key_xy_from_jwk")          \
  X(private_from_jwk, "private_key_d_from_jwk") X(int_to_b64url, "_int_to_b64url_32")            \
  X(generate_keypair, "generate_es256_keypair") X(sign_jwt, "sign_es256_jwt")                    \
  X(base64, "base64") X(hashlib, "hashlib") X(hmac, "hmac") X(json, "json") X(secrets, "secrets") \
  X(time, "time") X(urlsafe_b64encode, "urlsafe_b64encode") X(urlsafe_b64decode, "urlsafe_b64decode") \
  X(sha256, "sha256") X(new_, "new") X(digest, "digest") X(randbelow, "randbelow") X(dumps, "dumps") \
  X(loads, "loads") X(rstrip, "rstrip") X(decode, "decode") X(encode, "encode") X(to_bytes, "to_bytes") \
  X(split, "split") X(get, "get") X(update, "update") X(copy, "copy") X(ascii, "ascii") X(big, "big") \
  X(utf8, "utf-8") X(dot, ".") X(alg, "alg") X(typ, "typ") X(ES256, "ES256") X(JWT, "JWT")          \
  X(kty, "kty") X(crv, "crv") X(EC, "EC") X(P256_name, "P-256") X(x, "x") X(y, "y") X(d, "d")      \
  X(kid, "kid") X(exp, "exp") X(nbf, "nbf") X(iat, "iat") X(iss, "iss") X(aud, "aud")              \
  X(header, "header") X(deterministic, "deterministic") X(separators, "separators")               \
  X(sort_keys, "sort_keys") X(JSONEncoder, "JSONEncoder") \
  X(default_decoder, "_default_decoder") X(scan_once, "scan_once")


struct Names {
  BRM_JWT_NAMES(BRM_NAME_FIELD)
  PyObject *eq_bytes, *empty, *minus_one, *zero, *one, *two, *three, *thirty_two, *sep_tuple;
};
extern Names n;

// The module's own objects, for the fast paths' identity tests.
struct Originals {
  PyObject *INF, *P, *A, *B, *N, *GX, *GY;
  PyObject *mod_inv, *is_on_curve, *point_add, *scalar_mult, *b64url_encode, *rfc6979;
  PyObject *base64, *urlsafe_b64encode, *urlsafe_b64decode, *hashlib, *sha256, *hmac, *hmac_new;
  PyObject *b64url_decode, *sign_ecdsa, *verify_ecdsa;
  PyObject *json, *json_dumps, *json_encoder_class, *json_loads, *json_decoder, *json_scanner;
};
extern Originals orig;

extern rt::ModuleContext g_module;
constexpr rt::ModuleContext* g_ctx = &g_module;

BRM_MODULE_STEPS(g_module)

// The `base64` module and one of its functions are still the originals.
inline bool base64_is_original(PyObject* fn_name, PyObject* fn_original) {
  return original(n.base64, orig.base64) && attr_is_original(orig.base64, fn_name, fn_original);
}

inline bool sha256_is_original() {
  return original(n.hashlib, orig.hashlib) && attr_is_original(orig.hashlib, n.sha256, orig.sha256);
}

// ---------------------------------------------------------------- source lines

// The `def` line of each function in the module's source; a body reports
// its steps relative to it.
constexpr int kLineB64Decode = 17;
constexpr int kLineB64Encode = 22;
constexpr int kLineModInv = 26;
constexpr int kLineIsOnCurve = 30;
constexpr int kLinePointAdd = 39;
constexpr int kLineScalarMult = 57;
constexpr int kLineVerify = 69;
constexpr int kLineDer = 92;
constexpr int kLineRfc6979 = 133;
constexpr int kLineSign = 160;
constexpr int kLinePublicFromJwk = 185;
constexpr int kLinePrivateFromJwk = 196;
constexpr int kLineIntToB64 = 210;
constexpr int kLineGenerate = 215;
constexpr int kLineGenerateJwk = 226;
constexpr int kLineSignJwt = 241;
constexpr int kLineSignJwtWithJwk = 258;
constexpr int kLineVerifyJwt = 263;

// ---------------------------------------------------------------- steps shared between layers

// base64url.cpp: unpadded Base64url text of `len` octets, in constant time.
PyObject* b64url_encode_native(const uint8_t* data, size_t len);

// arithmetic.cpp
// Reads two exact ints as coordinates.  Returns 1 when both are in [0, p),
// 0 when one is not, -1 on error.
int coords_in_field(PyObject* x, PyObject* y, uint8_t bx[32], uint8_t by[32]);
// `_scalar_mult` and everything the original one looks up are the module's own.
bool scalar_mult_is_pristine();

// ecdsa.cpp
// hashlib.sha256(data).digest(), through whatever `hashlib` is now.
PyObject* sha256_digest_general(PyObject* data);
// int.from_bytes(data, "big") for a bytes object.
PyObject* int_from_bytes(PyObject* data);
// value.to_bytes(32, "big")
PyObject* to_bytes32(PyObject* value);
// `1 <= value < _P256_N` as the interpreter evaluates the chain.
int in_scalar_range(PyObject* value);
// x, y = _scalar_mult(k, (_P256_GX, _P256_GY)) through the module's names.
int base_mult_general(PyObject* k, Ref& x, Ref& y);

// ecdsa.cpp: everything the original `_verify_ecdsa_p256_sha256` and
// `_sign_ecdsa_p256_sha256` look up is the module's own.
bool verify_is_pristine();
bool sign_is_pristine();

// nonce.cpp: `_rfc6979_k_p256_sha256` would take its native path.
bool rfc6979_is_pristine();

// jwk.cpp: jwk.get(name) != expected, for an exact dict.
int member_differs(PyObject* jwk, PyObject* name, PyObject* expected);

// token.cpp: compact, key-sorted ASCII JSON through one kept C encoder.
// `json_is_original(json)`: `json` and what its `dumps` relies on are the
// originals; `json_encoder()` the encoder (borrowed), or null without an
// error when the interpreter has none; `json_text` the text of `obj`.
bool json_is_original(PyObject* json);
PyObject* json_encoder();
PyObject* json_text(PyObject* encoder, PyObject* obj);

// json_native.cpp: json.dumps(obj, separators=(",", ":"), sort_keys=True)
// of plain data into `out`: 1 when written, 0 when the value needs the
// interpreter's encoder (no exception, `out` empty), -1 with an error.
int json_text_native(PyObject* obj, std::string& out);
// json.loads of plain JSON octets: a new reference, or nullptr, with an
// exception on failure, without one when the interpreter's decoder must read
// the text.
PyObject* json_value_native(const char* data, size_t len);

// token_native.cpp: the compact-token functions natively.  The `is_native`
// tests say whether every name their steps would look up is the original;
// `token_sign_native` makes the token of a payload under the default header,
// `token_verify_native` runs the steps up to the signature check and sets
// `payload`.  Each returns 1 when done, 0 when the body's own steps must run
// (nothing observable has happened), -1 with the error raised at its step.
bool token_sign_is_native();
bool token_verify_is_native();
int token_sign_native(Frame& f, PyObject* payload, PyObject* d, PyObject** token);
int token_verify_native(Frame& f, PyObject* token, PyObject* public_key_xy, Ref& payload);

// ---------------------------------------------------------------- the module's functions

PyObject* b64url_decode(Frame& f, PyObject* const* args);
PyObject* b64url_encode_body(Frame& f, PyObject* const* args);
PyObject* mod_inv(Frame& f, PyObject* const* args);
PyObject* is_on_curve(Frame& f, PyObject* const* args);
PyObject* point_add(Frame& f, PyObject* const* args);
PyObject* scalar_mult(Frame& f, PyObject* const* args);
PyObject* verify_ecdsa(Frame& f, PyObject* const* args);
PyObject* der_to_raw(Frame& f, PyObject* const* args);
PyObject* rfc6979(Frame& f, PyObject* const* args);
PyObject* sign_ecdsa(Frame& f, PyObject* const* args);
PyObject* public_key_xy_from_jwk(Frame& f, PyObject* const* args);
PyObject* private_key_d_from_jwk(Frame& f, PyObject* const* args);
PyObject* int_to_b64url_32(Frame& f, PyObject* const* args);
PyObject* generate_es256_keypair(Frame& f, PyObject* const* args);
PyObject* generate_es256_keypair_jwk(Frame& f, PyObject* const* args);
PyObject* sign_es256_jwt(Frame& f, PyObject* const* args);
PyObject* sign_es256_jwt_with_jwk(Frame& f, PyObject* const* args);
PyObject* verify_es256_jwt(Frame& f, PyObject* const* args);

}  // namespace brm::mod::jwt
