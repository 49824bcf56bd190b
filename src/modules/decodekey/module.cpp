// brelmorpro.decodekey: the table of functions and the module's start-up
// (imports, the OID and curve tables, the functions, the originals).
#include "modules/decodekey/decodekey.h"

namespace brm::mod::codec {

namespace {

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
const Param kDecryptParams[] = {{"pem_text", ArgKind::kStr, "str"}, {"passphrase", ArgKind::kAny, "bytes"}};
const Param kEncryptParams[] = {{"pem_text", ArgKind::kStr, "str"},
                                {"passphrase", ArgKind::kAny, "bytes"},
                                {"iterations", ArgKind::kInt, "int"}};

// In source order, with the default values of trailing parameters.
const rt::FunctionDef kFunctions[] = {
    {{"_b64u", "_b64u", kLineB64u, kBParam, 1, "str", b64u}, nullptr},
    {{"_b64u_decode", "_b64u_decode", kLineB64uDecode, kSParam, 1, "bytes", b64u_decode}, nullptr},
    {{"_read_tlv", "_read_tlv", kLineReadTlv, kReadTlvParams, 2, nullptr, read_tlv}, nullptr},
    {{"der_spki_ec_to_jwk", "der_spki_ec_to_jwk", kLineSpki, kSpkiParams, 2, "dict", spki_to_jwk}, "None"},
    {{"pem_public_key_to_der", "pem_public_key_to_der", kLinePemPublic, kPemParam, 1, "bytes", pem_public_to_der},
     nullptr},
    {{"pem_private_key_to_der", "pem_private_key_to_der", kLinePemPrivate, kPemParam, 1, "bytes",
      pem_private_to_der},
     nullptr},
    {{"_parse_oid", "_parse_oid", kLineParseOid, kOidParam, 1, "list[int]", parse_oid}, nullptr},
    {{"_curve_name_from_oid", "_curve_name_from_oid", kLineCurveName, kOidDerParam, 1, "str", curve_name_from_oid},
     nullptr},
    {{"_curve_size_from_name", "_curve_size_from_name", kLineCurveSize, kCurveNameParam, 1, "int",
      curve_size_from_name},
     nullptr},
    {{"_der_ec_private_key_to_jwk_sec1", "_der_ec_private_key_to_jwk_sec1", kLineSec1, kSec1Params, 3, "dict",
      sec1_to_jwk},
     "None, None"},
    {{"der_ec_private_key_to_jwk", "der_ec_private_key_to_jwk", kLinePrivate, kSpkiParams, 2, "dict",
      private_to_jwk},
     "None"},
    {{"pem_private_key_to_jwk", "pem_private_key_to_jwk", kLinePemPrivateJwk, kPemKidParams, 2, "dict",
      pem_private_to_jwk},
     "None"},
    {{"_der_len", "_der_len", kLineDerLen, kLengthParam, 1, "bytes", der_len}, nullptr},
    {{"_der_tlv", "_der_tlv", kLineDerTlv, kTlvParams, 2, "bytes", der_tlv}, nullptr},
    {{"_pem_armor", "_pem_armor", kLinePemArmor, kArmorParams, 2, "str", pem_armor}, nullptr},
    {{"jwk_public_key_to_pem", "jwk_public_key_to_pem", kLineJwkPublic, kJwkParam, 1, "str", jwk_public_to_pem}, nullptr},
    {{"jwk_private_key_to_pem", "jwk_private_key_to_pem", kLineJwkPrivate, kJwkParam, 1, "str", jwk_private_to_pem},
     nullptr},
    {{"jwk_to_pem", "jwk_to_pem", kLineJwkToPem, kJwkParam, 1, "str", jwk_to_pem}, nullptr},
    {{"pem_encrypted_private_key_to_pem", "pem_encrypted_private_key_to_pem", kLineEncryptedToPem, kDecryptParams, 2,
      "str", pem_encrypted_to_pem},
     nullptr},
    {{"pem_private_key_to_encrypted_pem", "pem_private_key_to_encrypted_pem", kLinePemToEncrypted, kEncryptParams, 3,
      "str", pem_to_encrypted_pem},
     "600000"},
};

PyObject* bytes_from(const uint8_t* p, size_t len) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), static_cast<Py_ssize_t>(len));
}

int build_constants() {
  if (rt::intern_names(n, {BRM_CODEC_NAMES(BRM_NAME_TEXT)}) < 0) return -1;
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
  return rt::all_set(n) ? 0 : -1;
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
    Ref oid, entry;
    if (unpack_pair(item.get(), oid, entry) < 0) return nullptr;
    Ref name, size;
    if (unpack_pair(entry.get(), name, size) < 0) return nullptr;
    BRM_LET(value, PyTuple_Pack(2, oid.get(), size.get()));
    if (PyDict_SetItem(table.get(), name.get(), value.get()) < 0) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;
  return table.release();
}

int remember_originals() {
  if (rt::remember(g_module, {{&orig.base64, n.base64},
                              {&orig.re, n.re},
                              {&orig.OID, n.OID},
                              {&orig.CURVES, n.CURVES},
                              {&orig.CURVES_BY_NAME, n.CURVES_BY_NAME},
                              {&orig.b64u, n.b64u},
                              {&orig.b64u_decode, n.b64u_decode},
                              {&orig.read_tlv, n.read_tlv},
                              {&orig.curve_name_from_oid, n.curve_name_from_oid},
                              {&orig.curve_size_from_name, n.curve_size_from_name},
                              {&orig.sec1_to_jwk, n.sec1_to_jwk},
                              {&orig.der_len, n.der_len},
                              {&orig.der_tlv, n.der_tlv},
                              {&orig.pem_armor, n.pem_armor},
                              {&orig.urlsafe_b64encode, n.urlsafe_b64encode, &orig.base64},
                              {&orig.urlsafe_b64decode, n.urlsafe_b64decode, &orig.base64},
                              {&orig.b64encode, n.b64encode, &orig.base64},
                              {&orig.b64decode, n.b64decode, &orig.base64},
                              {&orig.re_search, n.search, &orig.re},
                              {&orig.re_sub, n.sub, &orig.re},
                              {&orig.re_S, n.S, &orig.re}}) < 0)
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
  if (rt::bind_imports(f, 1, {"base64", "re"}) < 0) return -1;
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
  if (rt::bind_functions(f, kFunctions) < 0) return -1;
  return remember_originals();
}

}  // namespace

Names n;
Originals orig;
rt::ModuleContext g_module = BRM_PACKAGE_CONTEXT(decodekey);

}  // namespace brm::mod::codec

BRM_PACKAGE_MODULE(decodekey, ::brm::mod::codec::g_module, ::brm::mod::codec::build_constants,
                   ::brm::mod::codec::body)
