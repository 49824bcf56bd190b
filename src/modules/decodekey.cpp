// brelmorpro.decodekey: EC keys between PEM text, DER and JWK records.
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
#include "core/der.h"
#include "core/sha256.h"  // secure_wipe
#include "modules/codec_util.h"
#include "modules/common.h"
#include "runtime/module.h"

#include <cstring>
#include <string_view>

namespace brm::mod {
namespace {

using core::DerPos;
using core::DerSpan;
using core::DerStatus;
using core::DerTlv;
using core::DerWriter;
using core::der_tlv_size;
using rt::ArgKind;
using rt::FuncSpec;
using rt::Param;

// ---------------------------------------------------------------- names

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
#define BRM_FIELD(field, text) PyObject* field;
  BRM_CODEC_NAMES(BRM_FIELD)
#undef BRM_FIELD
  // Integers and byte strings the steps use.
  PyObject *i0, *i1, *i2, *i0x04, *i0x06, *i0x02, *i0x03, *i0x30, *i0x7F, *i0x80, *i0xA0, *i0xA1, *i64;
  PyObject *eq_bytes, *zero_byte, *one_byte, *zero_four;  // b"=", b"\x00", b"\x01", b"\x00\x04"
  PyObject *kw_kid, *kw_curve_name_kid;                    // ("kid",), ("curve_name", "kid")
} n;

// The module's own objects, for the identity tests of the native paths.
struct Originals {
  PyObject *base64, *re, *OID, *CURVES, *CURVES_BY_NAME;
  PyObject *b64u, *b64u_decode, *read_tlv, *curve_name_from_oid, *curve_size_from_name, *sec1_to_jwk;
  PyObject *der_len, *der_tlv, *pem_armor;
  PyObject *urlsafe_b64encode, *urlsafe_b64decode, *b64encode, *b64decode;
  PyObject *re_search, *re_sub, *re_S;
  PyObject *curve_keys[3], *curve_entries[3], *curve_names[3], *by_name_entries[3];
} orig;

rt::ModuleContext* g_ctx = nullptr;
const rt::RuntimeApi& api() { return g_ctx->api; }
Ref lookup(PyObject* name) { return Ref::steal(api().lookup(g_ctx, name)); }

#define BRM_LET(var, expr)    \
  Ref var = Ref::steal(expr); \
  if (!var) return nullptr

// Looks up a module-level name and calls it with borrowed arguments.
template <typename... A>
PyObject* call_global(PyObject* name, A... args) {
  Ref fn = lookup(name);
  if (!fn) return nullptr;
  return call(fn.get(), args...);
}

// `module.attr(args...)` with the module looked up by name first.
template <typename... A>
PyObject* call_module_attr(PyObject* module_name, PyObject* attr, A... args) {
  Ref module = lookup(module_name);
  if (!module) return nullptr;
  Ref fn = Ref::steal(PyObject_GetAttr(module.get(), attr));
  if (!fn) return nullptr;
  return call(fn.get(), args...);
}

PyObject* value_error(const char* message) {
  api().raise(PyExc_ValueError, message);
  return nullptr;
}

// ---------------------------------------------------------------- curves

struct Curve {
  const char* name;
  uint8_t oid[8];
  size_t oid_len;
  size_t size;  // octets of a coordinate and of the private scalar
};

constexpr Curve kCurves[3] = {
    {"P-256", {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07}, 8, 32},  // 1.2.840.10045.3.1.7
    {"P-384", {0x2B, 0x81, 0x04, 0x00, 0x22}, 5, 48},                    // 1.3.132.0.34
    {"P-521", {0x2B, 0x81, 0x04, 0x00, 0x23}, 5, 66},                    // 1.3.132.0.35
};
constexpr uint8_t kOidEcPublicKey[7] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};  // 1.2.840.10045.2.1
constexpr size_t kMaxSize = 66;

bool span_equals(DerSpan s, const uint8_t* p, size_t len) { return s.size == len && memcmp(s.data, p, len) == 0; }

// The table index of OID contents, or -1.
int curve_index_of_oid(DerSpan oid) {
  for (int i = 0; i < 3; ++i)
    if (span_equals(oid, kCurves[i].oid, kCurves[i].oid_len)) return i;
  return -1;
}

// ---------------------------------------------------------------- identity tests

bool same(PyObject* name, PyObject* original) { return is_original(*g_ctx, name, original); }

bool base64_fn_same(PyObject* fn_name, PyObject* fn_original) {
  return same(n.base64, orig.base64) && attr_is_original(orig.base64, fn_name, fn_original);
}

// The dictionary under `name` is the module's own and holds exactly its own
// three entries (tuples of immutable objects, so equal in content too).
bool table_same(PyObject* name, PyObject* dict, PyObject* const keys[3], PyObject* const entries[3]) {
  if (!same(name, dict) || PyDict_Size(dict) != 3) return false;
  for (int i = 0; i < 3; ++i) {
    PyObject* entry = PyDict_GetItemWithError(dict, keys[i]);  // borrowed
    if (entry != entries[i]) {
      PyErr_Clear();
      return false;
    }
  }
  return true;
}

bool curves_same() { return table_same(n.CURVES, orig.CURVES, orig.curve_keys, orig.curve_entries); }
bool curves_by_name_same() {
  return table_same(n.CURVES_BY_NAME, orig.CURVES_BY_NAME, orig.curve_names, orig.by_name_entries);
}

// What the native version of each function needs to be exactly the general one.
bool b64u_body_native() { return base64_fn_same(n.urlsafe_b64encode, orig.urlsafe_b64encode); }
bool b64u_native() { return same(n.b64u, orig.b64u) && b64u_body_native(); }
bool b64u_decode_native() {
  return same(n.b64u_decode, orig.b64u_decode) && base64_fn_same(n.urlsafe_b64decode, orig.urlsafe_b64decode);
}
bool read_tlv_native() { return same(n.read_tlv, orig.read_tlv); }
bool oid_native() { return same(n.OID, orig.OID); }
bool curve_name_native() { return same(n.curve_name_from_oid, orig.curve_name_from_oid) && curves_same(); }
bool curve_size_native() { return same(n.curve_size_from_name, orig.curve_size_from_name) && curves_by_name_same(); }
bool sec1_body_native() { return read_tlv_native() && curve_name_native() && curve_size_native() && b64u_native(); }
bool der_tlv_native() { return same(n.der_tlv, orig.der_tlv) && same(n.der_len, orig.der_len); }
bool pem_armor_body_native() { return base64_fn_same(n.b64encode, orig.b64encode); }
bool pem_armor_native() { return same(n.pem_armor, orig.pem_armor) && pem_armor_body_native(); }
bool re_native() {
  return same(n.re, orig.re) && attr_is_original(orig.re, n.search, orig.re_search) &&
         attr_is_original(orig.re, n.sub, orig.re_sub) && attr_is_original(orig.re, n.S, orig.re_S);
}

// ---------------------------------------------------------------- native helpers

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

DerSpan span_of(PyObject* bytes) {
  char* p = nullptr;
  Py_ssize_t len = 0;
  PyBytes_AsStringAndSize(bytes, &p, &len);  // exact bytes: cannot fail
  return DerSpan{reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(len)};
}

PyObject* bytes_of(DerSpan s) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(s.data), static_cast<Py_ssize_t>(s.size));
}

// Unpadded Base64url text of `len` octets.
PyObject* b64u_text(const uint8_t* data, size_t len) {
  Buffer text(b64_encoded_size(len, false) + 1);
  if (!text.ok()) return nullptr;
  b64_encode_ct(data, len, B64Alphabet::kUrl, false, text.chars());
  return PyUnicode_FromStringAndSize(text.chars(), static_cast<Py_ssize_t>(b64_encoded_size(len, false)));
}

// ---------------------------------------------------------------- source lines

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

// The interpreter's error for `data[i]` with i past the end: the message
// depends on whether i still fits an index-sized integer.
void raise_index_error(DerPos pos) {
  const bool unindexable = pos.overflow || pos.value > static_cast<uint64_t>(PY_SSIZE_T_MAX);
  api().raise(PyExc_IndexError,
              unindexable ? "cannot fit 'int' into an index-sized integer" : "index out of range");
}

// `_read_tlv(data, pos)` for the native paths: on a missing tag or length
// octet, the IndexError that `_read_tlv` raises, with its traceback entry.
bool read_native(DerSpan in, DerPos pos, DerTlv* t) {
  const DerStatus status = core::der_read_tlv(in, pos, t);
  if (status == DerStatus::kOk) return true;
  if (status == DerStatus::kNoTag) {
    raise_index_error(pos);
    api().add_traceback(g_ctx, "_read_tlv", kLineReadTlv + 1);
  } else {
    raise_index_error(DerPos{pos.value + 1, false});
    api().add_traceback(g_ctx, "_read_tlv", kLineReadTlv + 3);
  }
  return false;
}

constexpr DerPos kStart{0, false};

// ---------------------------------------------------------------- general-path helpers

struct Tlv3 {
  Ref tag, value, next;
};

// tag, value, next = _read_tlv(data, index)
bool read_general(PyObject* data, PyObject* index, Tlv3& out) {
  Ref fn = lookup(n.read_tlv);
  if (!fn) return false;
  Ref triple = Ref::steal(call(fn.get(), data, index));
  if (!triple) return false;
  PyObject* v[3];
  if (api().unpack(triple.get(), 3, v) < 0) return false;
  out.tag = Ref::steal(v[0]);
  out.value = Ref::steal(v[1]);
  out.next = Ref::steal(v[2]);
  return true;
}

// len(obj) as an int object.
Ref len_of(PyObject* obj) {
  const Py_ssize_t len = PyObject_Length(obj);
  if (len < 0) return {};
  return Ref::steal(PyLong_FromSsize_t(len));
}

// `a != b`, `a == b` ... as the interpreter evaluates them, then truth.
int ne(PyObject* a, PyObject* b) { return compare(a, b, Py_NE); }
int eq(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }

// `a != len(b)`
int ne_len(PyObject* a, PyObject* b) {
  Ref len = len_of(b);
  if (!len) return -1;
  return ne(a, len.get());
}

// `len(a) != b` (the operands in this order: a comparison may be lopsided)
int len_ne(PyObject* a, PyObject* b) {
  Ref len = len_of(a);
  if (!len) return -1;
  return ne(len.get(), b);
}

// obj[start:stop] (either bound may be nullptr for "open").
PyObject* slice(PyObject* obj, PyObject* start, PyObject* stop) {
  BRM_LET(s, PySlice_New(start, stop, nullptr));
  return PyObject_GetItem(obj, s.get());
}

// A new JWK record {"kty": "EC", "crv": crv}.
PyObject* new_record(PyObject* crv) {
  BRM_LET(jwk, PyDict_New());
  if (PyDict_SetItem(jwk.get(), n.kty, n.EC) < 0 || PyDict_SetItem(jwk.get(), n.crv, crv) < 0) return nullptr;
  return jwk.release();
}

// if kid: jwk["kid"] = kid
int add_kid(PyObject* jwk, PyObject* kid) {
  const int given = PyObject_IsTrue(kid);
  if (given <= 0) return given;
  return PyDict_SetItem(jwk, n.kid, kid);
}

// ================================================================ _b64u

PyObject* b64u(Frame& f, PyObject* const* args) {
  PyObject* b = args[0];
  if (b64u_body_native()) {
    const DerSpan s = span_of(b);
    return b64u_text(s.data, s.size);
  }
  // return base64.urlsafe_b64encode(b).rstrip(b"=").decode("ascii")
  f.at(kLineB64u + 1);
  BRM_LET(encoded, call_module_attr(n.base64, n.urlsafe_b64encode, b));
  BRM_LET(stripped, call_method(encoded.get(), n.rstrip, n.eq_bytes));
  return call_method(stripped.get(), n.decode, n.ascii);
}

// ================================================================ _b64u_decode

// Canonical unpadded Base64url text decoded natively; nullptr without an
// exception when the text is not canonical (or not representable as UTF-8).
PyObject* b64u_decode_canonical(PyObject* text, bool* handled) {
  *handled = false;
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
  if (utf8 == nullptr) {
    PyErr_Clear();  // lone surrogates: the interpreter's decoder reports them
    return nullptr;
  }
  Buffer out(static_cast<size_t>(len) * 3 / 4 + 1);
  if (!out.ok()) {
    *handled = true;
    return nullptr;
  }
  size_t out_len = 0;
  if (!b64_decode_canonical_ct(utf8, static_cast<size_t>(len), B64Alphabet::kUrl, out.bytes(), &out_len))
    return nullptr;
  *handled = true;
  return PyBytes_FromStringAndSize(out.chars(), static_cast<Py_ssize_t>(out_len));
}

PyObject* b64u_decode_general(Frame& f, PyObject* s) {
  // padding = "=" * (-len(s) % 4)
  f.at(kLineB64uDecode + 1);
  const Py_ssize_t chars = PyUnicode_GetLength(s);
  if (chars < 0) return nullptr;
  BRM_LET(padding, PySequence_Repeat(n.eq, (4 - chars % 4) % 4));
  // return base64.urlsafe_b64decode(s + padding)
  f.at(kLineB64uDecode + 2);
  BRM_LET(fn_module, lookup(n.base64).release());
  BRM_LET(fn, PyObject_GetAttr(fn_module.get(), n.urlsafe_b64decode));
  BRM_LET(padded, PyNumber_Add(s, padding.get()));
  return call(fn.get(), padded.get());
}

PyObject* b64u_decode(Frame& f, PyObject* const* args) {
  PyObject* s = args[0];
  if (base64_fn_same(n.urlsafe_b64decode, orig.urlsafe_b64decode)) {
    bool handled = false;
    PyObject* r = b64u_decode_canonical(s, &handled);
    if (r != nullptr || handled) return r;
  }
  return b64u_decode_general(f, s);
}

// `_b64u_decode(value)` for the native paths of the writers: canonical text
// natively, anything else through the module's own function (which raises
// exactly what the step would).  Returns a new bytes object.
PyObject* decode_member_native(PyObject* value) {
  if (PyUnicode_CheckExact(value)) {
    bool handled = false;
    PyObject* r = b64u_decode_canonical(value, &handled);
    if (r != nullptr || handled) return r;
  }
  return call(orig.b64u_decode, value);
}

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

// ================================================================ der_spki_ec_to_jwk

PyObject* spki_native(Frame& f, PyObject* der_obj, PyObject* kid) {
  const int L = kLineSpki;
  const DerSpan der = span_of(der_obj);
  DerTlv outer, alg, bits, oid1, oid2;
  f.at(L + 1);
  if (!read_native(der, kStart, &outer)) return nullptr;
  f.at(L + 2);
  if (outer.tag != 0x30 || !outer.next.equals(der.size)) {
    f.at(L + 3);
    return value_error("Invalid DER SPKI");
  }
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
  const int curve = curve_index_of_oid(oid2.value(alg_contents));
  if (curve < 0) {
    f.at(L + 17);
    return value_error("Unsupported EC curve");
  }
  const size_t size = kCurves[curve].size;
  const DerSpan bitstr = bits.value(spki);
  f.at(L + 19);
  if (bitstr.size < 1 || bitstr.data[0] != 0) {
    f.at(L + 20);
    return value_error("Invalid BIT STRING");
  }
  const DerSpan point = bitstr.sub(1, bitstr.size - 1);
  f.at(L + 22);
  if (point.size != 1 + 2 * size || point.data[0] != 0x04) {
    f.at(L + 23);
    return value_error("Only uncompressed EC points are supported");
  }
  f.at(L + 26);
  BRM_LET(x, b64u_text(point.data + 1, size));
  BRM_LET(y, b64u_text(point.data + 1 + size, size));
  BRM_LET(jwk, new_record(orig.curve_names[curve]));
  if (PyDict_SetItem(jwk.get(), n.x, x.get()) < 0 || PyDict_SetItem(jwk.get(), n.y, y.get()) < 0) return nullptr;
  f.at(L + 27);
  if (add_kid(jwk.get(), kid) < 0) return nullptr;
  f.at(L + 29);
  return jwk.release();
}

PyObject* spki_general(Frame& f, PyObject* der, PyObject* kid) {
  const int L = kLineSpki;
  Tlv3 outer, alg, bits, oid1, oid2;
  // tag, spki, end = _read_tlv(der, 0)
  f.at(L + 1);
  if (!read_general(der, n.i0, outer)) return nullptr;
  // if tag != 0x30 or end != len(der): raise ValueError("Invalid DER SPKI")
  f.at(L + 2);
  {
    int bad = ne(outer.tag.get(), n.i0x30);
    if (bad == 0) bad = ne_len(outer.next.get(), der);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 3);
      return value_error("Invalid DER SPKI");
    }
  }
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
    PyObject* v[2];
    if (api().unpack(entry.get(), 2, v) < 0) return nullptr;
    crv = Ref::steal(v[0]);
    size = Ref::steal(v[1]);
  }
  PyObject* bitstr = bits.value.get();
  // if len(bitstr) < 1 or bitstr[0] != 0: raise ValueError("Invalid BIT STRING")
  f.at(L + 19);
  {
    BRM_LET(len, len_of(bitstr).release());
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
  BRM_LET(one_size, PyNumber_Add(n.i1, size.get()));
  BRM_LET(x, slice(point.get(), n.i1, one_size.get()));
  f.at(L + 25);
  BRM_LET(one_size2, PyNumber_Add(n.i1, size.get()));
  BRM_LET(y, slice(point.get(), one_size2.get(), nullptr));
  // jwk = {"kty": "EC", "crv": crv, "x": _b64u(x), "y": _b64u(y)}
  f.at(L + 26);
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

PyObject* spki_to_jwk(Frame& f, PyObject* const* args) {
  PyObject *der = args[0], *kid = args[1];
  if (read_tlv_native() && oid_native() && curves_same() && b64u_native()) return spki_native(f, der, kid);
  return spki_general(f, der, kid);
}

// ================================================================ PEM readers

// The body of the first block, found natively (see pem_find_block for why
// this is the regular expression's match), without whitespace and decoded.
// Used only while `re` and its `search`, `sub` and `S` are the originals.
PyObject* pem_native(Frame& f, int base, const char* utf8, const PemBody& body, const char* missing) {
  if (!body.found) {
    f.at(base + 3);
    return value_error(missing);
  }
  // b64 = re.sub(r"\s+", "", <body>)
  f.at(base + 4);
  const char* text = utf8 + body.begin;
  const size_t text_len = body.end - body.begin;
  Ref stripped;
  Buffer ascii(text_len + 1);
  if (!ascii.ok()) return nullptr;
  size_t ascii_len = 0;
  if (is_ascii(text, text_len)) {
    ascii_len = strip_ascii_space(text, text_len, ascii.chars());
  } else {
    // Unicode whitespace: the interpreter's own `\s`.
    BRM_LET(body_text, PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(text_len), "strict"));
    stripped = Ref::steal(call(orig.re_sub, n.ws_pattern, n.empty, body_text.get()));
    if (!stripped) return nullptr;
  }
  // return base64.b64decode(b64)
  f.at(base + 5);
  if (!stripped && base64_fn_same(n.b64decode, orig.b64decode)) {
    Buffer out(ascii_len * 3 / 4 + 1);
    if (!out.ok()) return nullptr;
    size_t out_len = 0;
    if (b64_decode_canonical_ct(ascii.chars(), ascii_len, B64Alphabet::kStandard, out.bytes(), &out_len))
      return PyBytes_FromStringAndSize(out.chars(), static_cast<Py_ssize_t>(out_len));
  }
  if (!stripped) {
    stripped = Ref::steal(PyUnicode_FromStringAndSize(ascii.chars(), static_cast<Py_ssize_t>(ascii_len)));
    if (!stripped) return nullptr;
  }
  return call_module_attr(n.base64, n.b64decode, stripped.get());
}

// m = re.search(<pattern>, pem_text, re.S); ...; the general path.
PyObject* pem_general(Frame& f, int base, PyObject* pem_text, PyObject* pattern, PyObject* group,
                      const char* missing) {
  f.at(base + 1);
  BRM_LET(re_mod, lookup(n.re).release());
  BRM_LET(search, PyObject_GetAttr(re_mod.get(), n.search));
  BRM_LET(re_mod2, lookup(n.re).release());
  BRM_LET(flag, PyObject_GetAttr(re_mod2.get(), n.S));
  BRM_LET(m, call(search.get(), pattern, pem_text, flag.get()));
  // if not m: raise ValueError(...)
  f.at(base + 2);
  const int found = PyObject_IsTrue(m.get());
  if (found < 0) return nullptr;
  if (!found) {
    f.at(base + 3);
    return value_error(missing);
  }
  // b64 = re.sub(r"\s+", "", m.group(<group>))
  f.at(base + 4);
  BRM_LET(re_mod3, lookup(n.re).release());
  BRM_LET(sub, PyObject_GetAttr(re_mod3.get(), n.sub));
  BRM_LET(body, call_method(m.get(), n.group, group));
  BRM_LET(b64, call(sub.get(), n.ws_pattern, n.empty, body.get()));
  // return base64.b64decode(b64)
  f.at(base + 5);
  return call_module_attr(n.base64, n.b64decode, b64.get());
}

PyObject* pem_public_to_der(Frame& f, PyObject* const* args) {
  PyObject* pem_text = args[0];
  static const char kMissing[] = "PEM does not contain a BEGIN/END PUBLIC KEY block";
  if (re_native()) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(pem_text, &len);
    if (utf8 != nullptr) {
      f.at(kLinePemPublic + 1);
      const PemBody body = pem_find_block(std::string_view(utf8, static_cast<size_t>(len)),
                                          "-----BEGIN PUBLIC KEY-----", "-----END PUBLIC KEY-----");
      f.at(kLinePemPublic + 2);
      return pem_native(f, kLinePemPublic, utf8, body, kMissing);
    }
    PyErr_Clear();  // lone surrogates: the regular expression takes them
  }
  return pem_general(f, kLinePemPublic, pem_text, n.public_pattern, n.i1, kMissing);
}

PyObject* pem_private_to_der(Frame& f, PyObject* const* args) {
  PyObject* pem_text = args[0];
  static const char kMissing[] = "PEM does not contain a supported private key block";
  if (re_native()) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(pem_text, &len);
    if (utf8 != nullptr) {
      f.at(kLinePemPrivate + 1);
      const PemBody body = pem_find_private_block(std::string_view(utf8, static_cast<size_t>(len)));
      f.at(kLinePemPrivate + 2);
      return pem_native(f, kLinePemPrivate, utf8, body, kMissing);
    }
    PyErr_Clear();
  }
  return pem_general(f, kLinePemPrivate, pem_text, n.private_pattern, n.i2, kMissing);
}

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
  f.at(L + 1);
  if (!read_native(ec, kStart, &outer)) return nullptr;
  f.at(L + 2);
  if (outer.tag != 0x30 || !outer.next.equals(ec.size)) {
    f.at(L + 3);
    return value_error("Invalid EC private key DER");
  }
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
  // tag, seq, end = _read_tlv(ec_der, 0)
  f.at(L + 1);
  if (!read_general(ec_der, n.i0, outer)) return nullptr;
  f.at(L + 2);
  {
    int bad = ne(outer.tag.get(), n.i0x30);
    if (bad == 0) bad = ne_len(outer.next.get(), ec_der);
    if (bad < 0) return nullptr;
    if (bad) {
      f.at(L + 3);
      return value_error("Invalid EC private key DER");
    }
  }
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
  if (oid_native() && same(n.sec1_to_jwk, orig.sec1_to_jwk) && sec1_body_native())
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
  if (same(n.der_len, orig.der_len)) {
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

// ================================================================ _pem_armor

PyObject* pem_armor_general(Frame& f, PyObject* label, PyObject* der) {
  const int L = kLinePemArmor;
  // b64 = base64.b64encode(der).decode("ascii")
  f.at(L + 1);
  BRM_LET(encoded, call_module_attr(n.base64, n.b64encode, der));
  BRM_LET(b64, call_method(encoded.get(), n.decode, n.ascii));
  // lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
  f.at(L + 2);
  const Py_ssize_t len = PyObject_Length(b64.get());
  if (len < 0) return nullptr;
  BRM_LET(lines, PyList_New(0));
  for (Py_ssize_t i = 0; i < len; i += 64) {
    BRM_LET(start, PyLong_FromSsize_t(i));
    BRM_LET(stop, PyNumber_Add(start.get(), n.i64));
    BRM_LET(line, slice(b64.get(), start.get(), stop.get()));
    if (PyList_Append(lines.get(), line.get()) < 0) return nullptr;
  }
  // return "-----BEGIN " + label + "-----\n" + "\n".join(lines) + "\n-----END " + label + "-----\n"
  f.at(L + 3);
  BRM_LET(body, PyUnicode_Join(n.nl, lines.get()));
  Ref text = Ref::borrow(n.begin_prefix);
  for (PyObject* part : {label, n.begin_suffix, body.get(), n.end_prefix, label, n.begin_suffix}) {
    text = Ref::steal(PyNumber_Add(text.get(), part));
    if (!text) return nullptr;
  }
  return text.release();
}

// The PEM text natively: the BEGIN line, the standard padded Base64 in lines
// of 64 characters, the END line, each ended by a line feed.
PyObject* pem_armor_text(PyObject* label, const uint8_t* der, size_t len) {
  const size_t b64_len = b64_encoded_size(len, true);
  const size_t lines = (b64_len + 63) / 64;
  // "-----\n" + body + newlines between lines + "\n-----END " + NUL
  const size_t middle_len = 6 + b64_len + (lines > 0 ? lines - 1 : 0) + 10;
  Buffer b64(b64_len + 1);
  Buffer middle(middle_len + 1);
  if (!b64.ok() || !middle.ok()) return nullptr;
  b64_encode_ct(der, len, B64Alphabet::kStandard, true, b64.chars());
  char* out = middle.chars();
  size_t o = 0;
  memcpy(out + o, "-----\n", 6);
  o += 6;
  for (size_t i = 0; i < b64_len; i += 64) {
    if (i > 0) out[o++] = '\n';
    const size_t piece = b64_len - i < 64 ? b64_len - i : 64;
    memcpy(out + o, b64.chars() + i, piece);
    o += piece;
  }
  memcpy(out + o, "\n-----END ", 10);
  o += 10;
  out[o] = '\0';
  return PyUnicode_FromFormat("-----BEGIN %U%s%U-----\n", label, out, label);
}

PyObject* pem_armor(Frame& f, PyObject* const* args) {
  PyObject *label = args[0], *der = args[1];
  if (pem_armor_body_native()) {
    const DerSpan s = span_of(der);
    return pem_armor_text(label, s.data, s.size);
  }
  return pem_armor_general(f, label, der);
}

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
  PyObject* v[2];
  if (api().unpack(entry.get(), 2, v) < 0) return false;
  oid = Ref::steal(v[0]);
  size = Ref::steal(v[1]);
  return true;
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

PyObject* jwk_public_general(Frame& f, PyObject* jwk, PyObject* crv);

PyObject* jwk_public_native(Frame& f, PyObject* jwk, PyObject* crv) {
  const int L = kLineJwkPublic;
  f.at(L + 8);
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
  if (xs.size != c.size || ys.size != c.size) {
    f.at(L + 12);
    return value_error("Invalid EC coordinate size for curve");
  }
  f.at(L + 13);
  const size_t body = algorithm_size(c) + der_tlv_size(2 + 2 * c.size);
  const size_t total = der_tlv_size(body);
  uint8_t der[256];
  DerWriter w(der, sizeof der);
  w.header(0x30, body);
  write_algorithm(w, c);
  f.at(L + 14);
  write_point(w, xs, ys);
  f.at(L + 15);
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
  if (!curve_entry_general(crv, oid, size)) return nullptr;
  // x = _b64u_decode(jwk["x"]); y = _b64u_decode(jwk["y"])
  f.at(L + 9);
  BRM_LET(x, decode_jwk_member_general(jwk, n.x));
  f.at(L + 10);
  BRM_LET(y, decode_jwk_member_general(jwk, n.y));
  // if len(x) != size or len(y) != size: raise ...
  f.at(L + 11);
  {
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
  BRM_LET(tlv2, lookup(n.der_tlv).release());
  BRM_LET(both, PyNumber_Add(alg.get(), spk.get()));
  BRM_LET(der, call(tlv2.get(), n.i0x30, both.get()));
  // return _pem_armor("PUBLIC KEY", der)
  f.at(L + 16);
  return call_global(n.pem_armor, n.public_label, der.get());
}

PyObject* jwk_public_to_pem(Frame& f, PyObject* const* args) {
  PyObject* jwk = args[0];
  BRM_LET(crv, check_record(f, kLineJwkPublic, jwk, false));
  if (writers_native()) return jwk_public_native(f, jwk, crv.get());
  return jwk_public_general(f, jwk, crv.get());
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

PyObject* jwk_to_pem(Frame& f, PyObject* const* args) {
  PyObject* jwk = args[0];
  // if "d" in jwk: return jwk_private_key_to_pem(jwk)
  f.at(kLineJwkToPem + 1);
  const int has = PyDict_Contains(jwk, n.d);
  if (has < 0) return nullptr;
  if (has) {
    f.at(kLineJwkToPem + 2);
    return call_global(n.jwk_private_to_pem, jwk);
  }
  // return jwk_public_key_to_pem(jwk)
  f.at(kLineJwkToPem + 3);
  return call_global(n.jwk_public_to_pem, jwk);
}

// ================================================================ module

const Param kBParam[] = {{"b", ArgKind::kBytes, "bytes"}};
const Param kSParam[] = {{"s", ArgKind::kStr, "str"}};
const Param kReadTlvParams[] = {{"data", ArgKind::kBytes, "bytes"}, {"i", ArgKind::kInt, "int"}};
const Param kSpkiParams[] = {{"der", ArgKind::kBytes, "bytes"}, {"kid", ArgKind::kStrOrNone, "str | None"}};
const Param kPemParam[] = {{"pem_text", ArgKind::kStr, "str"}};
const Param kOidParam[] = {{"der_oid", ArgKind::kBytes, "bytes"}};
const Param kOidDerParam[] = {{"oid_der", ArgKind::kBytes, "bytes"}};
const Param kCurveNameParam[] = {{"curve_name", ArgKind::kStr, "str"}};
const Param kSec1Params[] = {{"ec_der", ArgKind::kBytes, "bytes"},
                             {"curve_name", ArgKind::kStrOrNone, "str | None"},
                             {"kid", ArgKind::kStrOrNone, "str | None"}};
const Param kPemKidParams[] = {{"pem_text", ArgKind::kStr, "str"}, {"kid", ArgKind::kStrOrNone, "str | None"}};
const Param kLengthParam[] = {{"length", ArgKind::kInt, "int"}};
const Param kTlvParams[] = {{"tag", ArgKind::kInt, "int"}, {"value", ArgKind::kBytes, "bytes"}};
const Param kArmorParams[] = {{"label", ArgKind::kStr, "str"}, {"der", ArgKind::kBytes, "bytes"}};
const Param kJwkParam[] = {{"jwk", ArgKind::kDict, "dict"}};

struct FunctionDef {
  FuncSpec spec;
  int ndefaults;  // trailing parameters defaulting to None
};

// In source order.
const FunctionDef kFunctions[] = {
    {{"_b64u", "_b64u", kLineB64u, kBParam, 1, "str", b64u}, 0},
    {{"_b64u_decode", "_b64u_decode", kLineB64uDecode, kSParam, 1, "bytes", b64u_decode}, 0},
    {{"_read_tlv", "_read_tlv", kLineReadTlv, kReadTlvParams, 2, nullptr, read_tlv}, 0},
    {{"der_spki_ec_to_jwk", "der_spki_ec_to_jwk", kLineSpki, kSpkiParams, 2, "dict", spki_to_jwk}, 1},
    {{"pem_public_key_to_der", "pem_public_key_to_der", kLinePemPublic, kPemParam, 1, "bytes", pem_public_to_der},
     0},
    {{"pem_private_key_to_der", "pem_private_key_to_der", kLinePemPrivate, kPemParam, 1, "bytes",
      pem_private_to_der},
     0},
    {{"_parse_oid", "_parse_oid", kLineParseOid, kOidParam, 1, "list[int]", parse_oid}, 0},
    {{"_curve_name_from_oid", "_curve_name_from_oid", kLineCurveName, kOidDerParam, 1, "str", curve_name_from_oid},
     0},
    {{"_curve_size_from_name", "_curve_size_from_name", kLineCurveSize, kCurveNameParam, 1, "int",
      curve_size_from_name},
     0},
    {{"_der_ec_private_key_to_jwk_sec1", "_der_ec_private_key_to_jwk_sec1", kLineSec1, kSec1Params, 3, "dict",
      sec1_to_jwk},
     2},
    {{"der_ec_private_key_to_jwk", "der_ec_private_key_to_jwk", kLinePrivate, kSpkiParams, 2, "dict",
      private_to_jwk},
     1},
    {{"pem_private_key_to_jwk", "pem_private_key_to_jwk", kLinePemPrivateJwk, kPemKidParams, 2, "dict",
      pem_private_to_jwk},
     1},
    {{"_der_len", "_der_len", kLineDerLen, kLengthParam, 1, "bytes", der_len}, 0},
    {{"_der_tlv", "_der_tlv", kLineDerTlv, kTlvParams, 2, "bytes", der_tlv}, 0},
    {{"_pem_armor", "_pem_armor", kLinePemArmor, kArmorParams, 2, "str", pem_armor}, 0},
    {{"jwk_public_key_to_pem", "jwk_public_key_to_pem", kLineJwkPublic, kJwkParam, 1, "str", jwk_public_to_pem}, 0},
    {{"jwk_private_key_to_pem", "jwk_private_key_to_pem", kLineJwkPrivate, kJwkParam, 1, "str", jwk_private_to_pem},
     0},
    {{"jwk_to_pem", "jwk_to_pem", kLineJwkToPem, kJwkParam, 1, "str", jwk_to_pem}, 0},
};

PyObject* bytes_from(const uint8_t* p, size_t len) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(len));
}

int build_constants() {
#define BRM_INTERN(field, text) n.field = intern(text);
  BRM_CODEC_NAMES(BRM_INTERN)
#undef BRM_INTERN
  n.i0 = PyLong_FromLong(0);
  n.i1 = PyLong_FromLong(1);
  n.i2 = PyLong_FromLong(2);
  n.i0x04 = PyLong_FromLong(0x04);
  n.i0x06 = PyLong_FromLong(0x06);
  n.i0x02 = PyLong_FromLong(0x02);
  n.i0x03 = PyLong_FromLong(0x03);
  n.i0x30 = PyLong_FromLong(0x30);
  n.i0x7F = PyLong_FromLong(0x7F);
  n.i0x80 = PyLong_FromLong(0x80);
  n.i0xA0 = PyLong_FromLong(0xA0);
  n.i0xA1 = PyLong_FromLong(0xA1);
  n.i64 = PyLong_FromLong(64);
  n.eq_bytes = PyBytes_FromString("=");
  n.zero_byte = PyBytes_FromStringAndSize("\x00", 1);
  n.one_byte = PyBytes_FromStringAndSize("\x01", 1);
  n.zero_four = PyBytes_FromStringAndSize("\x00\x04", 2);
  n.kw_kid = PyTuple_Pack(1, n.kid);
  n.kw_curve_name_kid = n.curve_name && n.kid ? PyTuple_Pack(2, n.curve_name, n.kid) : nullptr;
  PyObject* const* all = reinterpret_cast<PyObject* const*>(&n);
  for (size_t i = 0; i < sizeof n / sizeof(PyObject*); ++i)
    if (all[i] == nullptr) return -1;
  return 0;
}

// A strong reference to what `name` holds right now.
PyObject* own(PyObject* name) {
  PyObject* v = nullptr;
  if (PyDict_GetItemRef(g_ctx->globals, name, &v) == 0)
    PyErr_Format(PyExc_SystemError, "module-level name %U missing", name);
  return v;
}

// CURVES_BY_NAME = {name: (oid, size) for oid, (name, size) in CURVES.items()}
PyObject* curves_by_name() {
  BRM_LET(curves, lookup(n.CURVES).release());
  BRM_LET(items, PyMapping_Items(curves.get()));
  BRM_LET(table, PyDict_New());
  BRM_LET(it, PyObject_GetIter(items.get()));
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) break;
    PyObject* kv[2];
    if (api().unpack(item.get(), 2, kv) < 0) return nullptr;
    Ref oid = Ref::steal(kv[0]), entry = Ref::steal(kv[1]);
    PyObject* ns[2];
    if (api().unpack(entry.get(), 2, ns) < 0) return nullptr;
    Ref name = Ref::steal(ns[0]), size = Ref::steal(ns[1]);
    BRM_LET(value, PyTuple_Pack(2, oid.get(), size.get()));
    if (PyDict_SetItem(table.get(), name.get(), value.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return table.release();
}

int remember_originals() {
  PyObject** slots[] = {&orig.base64, &orig.re, &orig.OID, &orig.CURVES, &orig.CURVES_BY_NAME, &orig.b64u,
                        &orig.b64u_decode, &orig.read_tlv, &orig.curve_name_from_oid, &orig.curve_size_from_name,
                        &orig.sec1_to_jwk, &orig.der_len, &orig.der_tlv, &orig.pem_armor};
  PyObject* names[] = {n.base64, n.re, n.OID, n.CURVES, n.CURVES_BY_NAME, n.b64u, n.b64u_decode, n.read_tlv,
                       n.curve_name_from_oid, n.curve_size_from_name, n.sec1_to_jwk, n.der_len, n.der_tlv,
                       n.pem_armor};
  for (size_t i = 0; i < sizeof slots / sizeof slots[0]; ++i) {
    *slots[i] = own(names[i]);
    if (*slots[i] == nullptr) return -1;
  }
  orig.urlsafe_b64encode = PyObject_GetAttr(orig.base64, n.urlsafe_b64encode);
  orig.urlsafe_b64decode = PyObject_GetAttr(orig.base64, n.urlsafe_b64decode);
  orig.b64encode = PyObject_GetAttr(orig.base64, n.b64encode);
  orig.b64decode = PyObject_GetAttr(orig.base64, n.b64decode);
  orig.re_search = PyObject_GetAttr(orig.re, n.search);
  orig.re_sub = PyObject_GetAttr(orig.re, n.sub);
  orig.re_S = PyObject_GetAttr(orig.re, n.S);
  if (!orig.urlsafe_b64encode || !orig.urlsafe_b64decode || !orig.b64encode || !orig.b64decode ||
      !orig.re_search || !orig.re_sub || !orig.re_S)
    return -1;
  // The three entries of each table, in order.
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  int i = 0;
  while (i < 3 && PyDict_Next(orig.CURVES, &pos, &key, &value)) {
    orig.curve_keys[i] = Py_NewRef(key);
    orig.curve_entries[i] = Py_NewRef(value);
    orig.curve_names[i] = Py_NewRef(PyTuple_GetItem(value, 0));
    ++i;
  }
  pos = 0;
  for (int j = 0; j < 3 && PyDict_Next(orig.CURVES_BY_NAME, &pos, &key, &value); ++j)
    orig.by_name_entries[j] = Py_NewRef(value);
  return i == 3 ? 0 : -1;
}

int body(Frame& f) {
  // import base64; import re
  f.at(1);
  if (rt::bind_import(f, "base64") < 0) return -1;
  f.at(2);
  if (rt::bind_import(f, "re") < 0) return -1;
  // OID_EC_PUBLIC_KEY = bytes.fromhex("2A8648CE3D0201")
  f.at(4);
  if (rt::bind(f, "OID_EC_PUBLIC_KEY", bytes_from(kOidEcPublicKey, sizeof kOidEcPublicKey)) < 0) return -1;
  // CURVES = {<oid>: (<name>, <size>), ...}
  f.at(5);
  {
    Ref curves = Ref::steal(PyDict_New());
    if (!curves) return -1;
    for (const Curve& c : kCurves) {
      Ref oid = Ref::steal(bytes_from(c.oid, c.oid_len));
      Ref entry = Ref::steal(Py_BuildValue("(sn)", c.name, static_cast<Py_ssize_t>(c.size)));
      if (!oid || !entry || PyDict_SetItem(curves.get(), oid.get(), entry.get()) < 0) return -1;
    }
    if (rt::bind(f, "CURVES", curves.release()) < 0) return -1;
  }
  // CURVES_BY_NAME = {name: (oid, size) for oid, (name, size) in CURVES.items()}
  f.at(10);
  if (rt::bind(f, "CURVES_BY_NAME", curves_by_name()) < 0) return -1;
  for (const FunctionDef& def : kFunctions) {
    Ref defaults;
    if (def.ndefaults == 1) defaults = Ref::steal(PyTuple_Pack(1, Py_None));
    if (def.ndefaults == 2) defaults = Ref::steal(PyTuple_Pack(2, Py_None, Py_None));
    if (def.ndefaults && !defaults) return -1;
    if (rt::bind_function(f, def.spec, defaults.get()) < 0) return -1;
  }
  return remember_originals();
}

rt::ModuleDesc g_desc = {
    {"decodekey", "brelmorpro.decodekey", "brelmorpro/decodekey.py", nullptr, nullptr, {}},
    true,
    build_constants,
    body,
};

struct ContextInit {
  ContextInit() { g_ctx = &g_desc.ctx; }
} g_context_init;

}  // namespace
}  // namespace brm::mod

BRM_DEFINE_MODULE(decodekey, ::brm::mod::g_desc)
