// brelmorpro.decodekey, the key codec, as its files share it: EC keys
// between PEM text, DER and JWK records.  One file per layer, each naming the
// module functions it defines:
//
//   base64url.cpp    unpadded Base64url
//   der.cpp          DER primitives: TLV reader, length and element writers
//   curves.cpp       OIDs and the curve tables
//   public_key.cpp   SubjectPublicKeyInfo <-> JWK, JWK -> PEM
//   private_key.cpp  SEC1 and PKCS#8 -> JWK, JWK -> PKCS#8 PEM
//   jwk_writer.cpp   the checks and DER pieces both JWK writers share
//   pem.cpp          PEM blocks, the armor, the JWK -> PEM dispatch
//   encrypted_key.cpp  passphrase-encrypted PKCS#8 <-> the plain PEM
//   steps.cpp        steps shared by the layers
//   module.cpp       the table of functions and the start-up
//
// DER is read element by element with `_read_tlv`, which is lenient about
// what an element claims (lengths past the end of the data give a short value
// and a `next` past the end); each reader compares `next` with the length of
// what it read, and that comparison is what rejects truncated or overlong
// elements.  Public keys are SubjectPublicKeyInfo; private keys are read as
// PKCS#8 or SEC1 and written as PKCS#8.  The curves are P-256, P-384, P-521.
//
// Every function has a general path that carries out the algorithm step by
// step on interpreter objects, with every module-level name (`re`, `base64`,
// `CURVES`, `_read_tlv`, `_der_tlv`, ...) looked up when the step uses it, so
// replacing one of them in the module is honoured.  A native path gives the
// same results, the same exceptions and the same traceback entries, and is
// taken only while every name the general path would look up still refers to
// the module's own object (and `CURVES`/`CURVES_BY_NAME` still hold their own
// three entries).  It walks DER with the bounds-checked reader of
// core/der.h, encodes and decodes Base64 in constant time (the private scalar
// passes through it), and finds PEM blocks in linear time.
#pragma once

#include "core/der.h"
#include "core/sha256.h"  // secure_wipe
#include "modules/codec_util.h"
#include "modules/common.h"
#include "runtime/package.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace brm::mod::codec {

using core::DerPos;
using core::DerSpan;
using core::DerStatus;
using core::DerTlv;
using core::DerWriter;
using core::der_tlv_size;

// ---------------------------------------------------------------- names and originals

#define BRM_CODEC_NAMES(X)                                                                                    \
  X(base64, "base64") X(re, "re") X(OID, "OID_EC_PUBLIC_KEY") X(CURVES, "CURVES")                            \
  X(CURVES_BY_NAME, "CURVES_BY_NAME") X(b64u, "_b64u") X(b64u_decode, "_b64u_decode") X(read_tlv, "_read_tlv") \
  X(pem_private_to_der, "pem_private_key_to_der") X(curve_name_from_oid, "_curve_name_from_oid")              \
  X(curve_size_from_name, "_curve_size_from_name") X(sec1_to_jwk, "_der_ec_private_key_to_jwk_sec1")          \
  X(private_to_jwk, "der_ec_private_key_to_jwk") X(der_len, "_der_len") X(der_tlv, "_der_tlv")                \
  X(pem_armor, "_pem_armor") X(jwk_public_to_pem, "jwk_public_key_to_pem")                                   \
  X(jwk_private_to_pem, "jwk_private_key_to_pem") X(urlsafe_b64encode, "urlsafe_b64encode")                  \
  X(urlsafe_b64decode, "urlsafe_b64decode") X(b64encode, "b64encode") X(b64decode, "b64decode")              \
  X(search, "search") X(sub, "sub") X(S, "S") X(group, "group") X(rstrip, "rstrip") X(decode, "decode")      \
  X(from_bytes, "from_bytes") X(bit_length, "bit_length") X(ascii, "ascii") X(big, "big") X(kty, "kty")      \
  X(crv, "crv") X(x, "x") X(y, "y") X(d, "d") X(kid, "kid") X(curve_name, "curve_name") X(EC, "EC")          \
  X(empty, "") X(eq, "=") X(nl, "\n") X(public_label, "PUBLIC KEY") X(private_label, "PRIVATE KEY")           \
  X(begin_prefix, "-----BEGIN ") X(begin_suffix, "-----\n") X(end_prefix, "\n-----END ")                      \
  X(ws_pattern, "\\s+")                                                                                       \
  X(public_pattern, "-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----")                                \
  X(private_pattern, "-----BEGIN (PRIVATE KEY|EC PRIVATE KEY)-----(.*?)-----END \\1-----")

struct Names {
  BRM_CODEC_NAMES(BRM_NAME_FIELD)
  // Integers and byte strings the steps use.
  PyObject *i0, *i1, *i2, *i0x04, *i0x06, *i0x02, *i0x03, *i0x30, *i0x7F, *i0x80, *i0xA0, *i0xA1, *i64;
  PyObject *eq_bytes, *zero_byte, *one_byte, *zero_four;  // b"=", b"\x00", b"\x01", b"\x00\x04"
  PyObject *kw_kid, *kw_curve_name_kid;                    // ("kid",), ("curve_name", "kid")
};
extern Names n;

// The module's own objects, for the identity tests of the native paths.
struct Originals {
  PyObject *base64, *re, *OID, *CURVES, *CURVES_BY_NAME;
  PyObject *b64u, *b64u_decode, *read_tlv, *curve_name_from_oid, *curve_size_from_name, *sec1_to_jwk;
  PyObject *der_len, *der_tlv, *pem_armor;
  PyObject *urlsafe_b64encode, *urlsafe_b64decode, *b64encode, *b64decode;
  PyObject *re_search, *re_sub, *re_S;
  PyObject *curve_keys[3], *curve_entries[3], *curve_names[3], *by_name_entries[3];
};
extern Originals orig;

extern rt::ModuleContext g_module;
constexpr rt::ModuleContext* g_ctx = &g_module;

BRM_MODULE_STEPS(g_module)

// `module.attr(args...)` with the module looked up by name first.
template <typename... A>
PyObject* call_module_attr(PyObject* module_name, PyObject* attr, A... args) {
  Ref module = lookup(module_name);
  if (!module) return nullptr;
  Ref fn = Ref::steal(PyObject_GetAttr(module.get(), attr));
  if (!fn) return nullptr;
  return call(fn.get(), args...);
}

// ---------------------------------------------------------------- curves

struct Curve {
  const char* name;
  uint8_t oid[8];
  size_t oid_len;
  size_t size;  // octets of a coordinate and of the private scalar
};

inline constexpr Curve kCurves[3] = {
    {"P-256", {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 8, 32},  // 1.2.840.10045.3.1.7
    {"P-384", {0x2B, 0x81, 0x04, 0x00, 0x22}, 5, 48},                    // 1.3.132.0.34
    {"P-521", {0x2B, 0x81, 0x04, 0x00, 0x23}, 5, 66},                    // 1.3.132.0.35
};
inline constexpr uint8_t kOidEcPublicKey[7] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};  // 1.2.840.10045.2.1
constexpr size_t kMaxSize = 66;

inline bool span_equals(DerSpan s, const uint8_t* p, size_t len) { return s.size == len && memcmp(s.data, p, len) == 0; }

// The table index of OID contents, or -1.
inline int curve_index_of_oid(DerSpan oid) {
  for (int i = 0; i < 3; ++i)
    if (span_equals(oid, kCurves[i].oid, kCurves[i].oid_len)) return i;
  return -1;
}

// ---------------------------------------------------------------- identity tests


inline bool base64_fn_same(PyObject* fn_name, PyObject* fn_original) {
  return original(n.base64, orig.base64) && attr_is_original(orig.base64, fn_name, fn_original);
}

// The dictionary under `name` is the module's own and holds exactly its own
// three entries (tuples of immutable objects, so equal in content too).
inline bool table_same(PyObject* name, PyObject* dict, PyObject* const keys[3], PyObject* const entries[3]) {
  if (!original(name, dict) || PyDict_Size(dict) != 3) return false;
  for (int i = 0; i < 3; ++i) {
    PyObject* entry = PyDict_GetItemWithError(dict, keys[i]);  // borrowed
    if (entry != entries[i]) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

inline bool curves_same() { return table_same(n.CURVES, orig.CURVES, orig.curve_keys, orig.curve_entries); }
inline bool curves_by_name_same() {
  return table_same(n.CURVES_BY_NAME, orig.CURVES_BY_NAME, orig.curve_names, orig.by_name_entries);
}

// What the native version of each function needs to be exactly the general one.
inline bool b64u_body_native() { return base64_fn_same(n.urlsafe_b64encode, orig.urlsafe_b64encode); }
inline bool b64u_native() { return original(n.b64u, orig.b64u) && b64u_body_native(); }
inline bool b64u_decode_native() {
  return original(n.b64u_decode, orig.b64u_decode) && base64_fn_same(n.urlsafe_b64decode, orig.urlsafe_b64decode);
}
inline bool read_tlv_native() { return original(n.read_tlv, orig.read_tlv); }
inline bool oid_native() { return original(n.OID, orig.OID); }
inline bool curve_name_native() { return original(n.curve_name_from_oid, orig.curve_name_from_oid) && curves_same(); }
inline bool curve_size_native() { return original(n.curve_size_from_name, orig.curve_size_from_name) && curves_by_name_same(); }
inline bool sec1_body_native() { return read_tlv_native() && curve_name_native() && curve_size_native() && b64u_native(); }
inline bool der_tlv_native() { return original(n.der_tlv, orig.der_tlv) && original(n.der_len, orig.der_len); }
inline bool pem_armor_body_native() { return base64_fn_same(n.b64encode, orig.b64encode); }
inline bool pem_armor_native() { return original(n.pem_armor, orig.pem_armor) && pem_armor_body_native(); }
inline bool re_native() {
  return original(n.re, orig.re) && attr_is_original(orig.re, n.search, orig.re_search) &&
         attr_is_original(orig.re, n.sub, orig.re_sub) && attr_is_original(orig.re, n.S, orig.re_S);
}

// ---------------------------------------------------------------- source lines

// The `def` line of each function in the module's source; a body reports
// its steps relative to it.
constexpr int kLineB64u = 13;
constexpr int kLineB64uDecode = 17;
constexpr int kLineReadTlv = 22;
constexpr int kLineSpki = 38;
constexpr int kLinePemPublic = 70;
constexpr int kLinePemPrivate = 78;
constexpr int kLineParseOid = 86;
constexpr int kLineCurveName = 102;
constexpr int kLineCurveSize = 108;
constexpr int kLineSec1 = 112;
constexpr int kLinePrivate = 155;
constexpr int kLinePemPrivateJwk = 176;
constexpr int kLineDerLen = 181;
constexpr int kLineDerTlv = 190;
constexpr int kLinePemArmor = 194;
constexpr int kLineJwkPublic = 200;
constexpr int kLineJwkPrivate = 219;
constexpr int kLineJwkToPem = 244;
// Passphrase-encrypted keys (encrypted_key.cpp), after the rest.
constexpr int kLineEncryptedToPem = 250;
constexpr int kLinePemToEncrypted = 256;

// ---------------------------------------------------------------- steps shared between layers (steps.cpp)

// A byte buffer of the native paths, wiped when it goes out of scope (it may
// hold a private scalar or a private key's text).  Small sizes stay on the
// stack.
class Buffer {
 public:
  explicit Buffer(size_t size) : size_(size) {
    data_ = size <= sizeof small_ ? small_ : static_cast<uint8_t*>(PyMem_Malloc(size));
    if (data_ == nullptr) PyErr_NoMemory();
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (data_ == nullptr) return;
    core::secure_wipe(data_, size_);
    if (data_ != small_) PyMem_Free(data_);
  }
  bool ok() const { return data_ != nullptr; }
  uint8_t* bytes() { return data_; }
  char* chars() { return reinterpret_cast<char*>(data_); }

 private:
  uint8_t small_[512];
  uint8_t* data_;
  size_t size_;
};

DerSpan span_of(PyObject* bytes);
PyObject* bytes_of(DerSpan s);
// Unpadded Base64url text of `len` octets.
PyObject* b64u_text(const uint8_t* data, size_t len);

// Runs `body` as if it were the module-level function `qualname` called from
// the current step: on failure the callee's traceback entry is added, at the
// line its own frame reached, before the caller's.
template <class Body>
PyObject* as_callee(const char* qualname, int def_line, Body&& body) {
  Frame callee{g_ctx, def_line};
  PyObject* result = body(callee);
  if (result == nullptr) api().add_traceback(g_ctx, qualname, callee.line);
  return result;
}

// `_read_tlv(data, pos)` for the native paths: on a missing tag or length
// octet, the IndexError that `_read_tlv` raises, with its traceback entry.
bool read_native(DerSpan in, DerPos pos, DerTlv* t);

constexpr DerPos kStart{0, false};

struct Tlv3 {
  Ref tag, value, next;
};

// tag, value, next = _read_tlv(data, index)
bool read_general(PyObject* data, PyObject* index, Tlv3& out);

// The opening steps of a reader, at `line` and the two lines after it:
//   tag, contents, end = _read_tlv(der, 0)
//   if tag != 0x30 or end != len(der):
//       raise ValueError(message)
bool read_outer_native(Frame& f, int line, DerSpan der, DerTlv* outer, const char* message);
bool read_outer_general(Frame& f, int line, PyObject* der, Tlv3& outer, const char* message);
// len(obj) as an int object.
Ref len_of(PyObject* obj);
// `a != b`, `a == b` as the interpreter evaluates them, then truth.
int ne(PyObject* a, PyObject* b);
int eq(PyObject* a, PyObject* b);
// `a != len(b)`
int ne_len(PyObject* a, PyObject* b);
// `len(a) != b` (the operands in this order: a comparison may be lopsided)
int len_ne(PyObject* a, PyObject* b);
// obj[start:stop] (either bound may be nullptr for "open").
PyObject* slice(PyObject* obj, PyObject* start, PyObject* stop);
// A new JWK record {"kty": "EC", "crv": crv}.
PyObject* new_record(PyObject* crv);
// if kid: jwk["kid"] = kid
int add_kid(PyObject* jwk, PyObject* kid);

// base64url.cpp: `_b64u_decode(value)` for the native paths of the writers.
PyObject* decode_member_native(PyObject* value);

// jwk_writer.cpp
PyObject* check_record(Frame& f, int L, PyObject* jwk, bool private_key);
bool curve_entry_general(PyObject* crv, Ref& oid, Ref& size);
int curve_entry_native(PyObject* crv);
PyObject* decode_jwk_member_native(PyObject* jwk, PyObject* name);
PyObject* decode_jwk_member_general(PyObject* jwk, PyObject* name);
PyObject* algorithm_general(PyObject* oid);
int sizes_differ(PyObject* a, PyObject* b, PyObject* size);
PyObject* point_octets(PyObject* x, PyObject* y);
void write_algorithm(DerWriter& w, const Curve& c);
size_t algorithm_size(const Curve& c);
void write_point(DerWriter& w, DerSpan x, DerSpan y);
bool writers_native();

// pem.cpp: the PEM text of `len` DER octets under `label`, natively.
PyObject* pem_armor_text(PyObject* label, const uint8_t* der, size_t len);

// ---------------------------------------------------------------- the module's functions

PyObject* b64u(Frame& f, PyObject* const* args);
PyObject* b64u_decode(Frame& f, PyObject* const* args);
PyObject* read_tlv(Frame& f, PyObject* const* args);
PyObject* spki_to_jwk(Frame& f, PyObject* const* args);
PyObject* pem_public_to_der(Frame& f, PyObject* const* args);
PyObject* pem_private_to_der(Frame& f, PyObject* const* args);
PyObject* parse_oid(Frame& f, PyObject* const* args);
PyObject* curve_name_from_oid(Frame& f, PyObject* const* args);
PyObject* curve_size_from_name(Frame& f, PyObject* const* args);
PyObject* sec1_to_jwk(Frame& f, PyObject* const* args);
PyObject* private_to_jwk(Frame& f, PyObject* const* args);
PyObject* pem_private_to_jwk(Frame& f, PyObject* const* args);
PyObject* der_len(Frame& f, PyObject* const* args);
PyObject* der_tlv(Frame& f, PyObject* const* args);
PyObject* pem_armor(Frame& f, PyObject* const* args);
PyObject* jwk_public_to_pem(Frame& f, PyObject* const* args);
PyObject* jwk_private_to_pem(Frame& f, PyObject* const* args);
PyObject* jwk_to_pem(Frame& f, PyObject* const* args);
PyObject* pem_encrypted_to_pem(Frame& f, PyObject* const* args);
PyObject* pem_to_encrypted_pem(Frame& f, PyObject* const* args);

}  // namespace brm::mod::codec
