// PEM: the readers of a key's block (`pem_public_key_to_der`,
// `pem_private_key_to_der`, found in linear time, whitespace removed the way
// the interpreter's `\s` does), the armor (`_pem_armor`) and the dispatch of a
// record to its writer (`jwk_to_pem`).
#include "modules/decodekey/decodekey.h"

#include "modules/codec_util.h"

#include <cstring>
#include <string_view>

namespace brm::mod::codec {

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

}  // namespace brm::mod::codec
