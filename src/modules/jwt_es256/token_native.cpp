// The native path of the compact-token functions (`sign_es256_jwt`,
// `verify_es256_jwt`; token.cpp decides when it runs).  While `json`,
// `base64` and the module's own Base64url, ECDSA and nonce functions are the
// originals, a token is assembled and taken apart in one buffer: Base64url
// in constant time straight into the token text, SHA-256 over the signing
// input where it lies, ECDSA by the core, and the JSON segments read by the
// interpreter's own scanner, the one `json.loads` uses.  Results, errors and
// traceback entries are those of the step-by-step body; where the native
// steps cannot promise that (a signature in DER form, a segment that is not
// canonical Base64url or not plain UTF-8 JSON, a key that is not a tuple of
// ints) they report "not handled" before anything observable has happened,
// and the body's own steps run instead.
#include "modules/jwt_es256/jwt_es256.h"

#include "core/p256.h"
#include "core/sha256.h"
#include "modules/codec_util.h"

#include <cstring>
#include <string>

namespace brm::mod::jwt {

namespace {

// 1 <= d < n for the 32 big-endian bytes of a private scalar, without a
// branch or index on its bytes: the borrow of d - n and an OR of all bytes.
bool scalar_in_range_ct(const uint8_t d[32]) {
  static const uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                     0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
  uint32_t borrow = 0, any = 0;
  for (int i = 31; i >= 0; --i) {
    borrow = (static_cast<uint32_t>(d[i]) - kOrder[i] - borrow) >> 31;
    any |= d[i];
  }
  uint32_t ok = borrow & ((any + 0xFF) >> 8);  // d < n and d != 0
  core::ct_public(&ok, sizeof ok);              // whether the key is valid is public
  return ok != 0;
}

// Leading ASCII whitespace as JSON skips it: [ \t\n\r]*.
bool is_json_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// json.loads(raw) for `len` decoded octets through the default decoder's C
// scanner: a new reference, or nullptr without an exception when the octets
// need the interpreter's own steps (another encoding, no JSON text, extra
// data; their error is raised when those steps run).
PyObject* json_loads_native(const uint8_t* raw, size_t len) {
  // detect_encoding(): UTF-8 unless a byte-order mark or a NUL in the first
  // two octets says otherwise.
  if (len == 0 || raw[0] == 0x00 || raw[0] == 0xEF || raw[0] == 0xFE || raw[0] == 0xFF || (len >= 2 && raw[1] == 0))
    return nullptr;
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(raw), static_cast<Py_ssize_t>(len), "surrogatepass"));
  if (!text) {
    PyErr_Clear();
    return nullptr;
  }
  size_t start = 0;
  while (start < len && is_json_space(raw[start])) ++start;  // ASCII: octets are characters here
  Ref index = Ref::steal(PyLong_FromSize_t(start));
  if (!index) return nullptr;
  Ref found = Ref::steal(call(orig.json_scanner, text.get(), index.get()));
  if (!found || !PyTuple_CheckExact(found.get()) || PyTuple_Size(found.get()) != 2) {
    PyErr_Clear();
    return nullptr;
  }
  const Py_ssize_t chars = PyUnicode_GetLength(text.get());
  Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GetItem(found.get(), 1));
  if (end < 0) {
    PyErr_Clear();
    return nullptr;
  }
  while (end < chars && is_json_space(static_cast<int>(PyUnicode_ReadChar(text.get(), end)))) ++end;
  if (end != chars) return nullptr;  // "Extra data"
  return Py_NewRef(PyTuple_GetItem(found.get(), 0));
}

// The three segments of `token`: the positions of its two dots, or false
// when it does not have exactly three.
bool split_token(const char* text, size_t len, size_t* dot1, size_t* dot2) {
  const char* first = static_cast<const char*>(memchr(text, '.', len));
  if (first == nullptr) return false;
  const char* second = static_cast<const char*>(memchr(first + 1, '.', len - (first + 1 - text)));
  if (second == nullptr || memchr(second + 1, '.', len - (second + 1 - text)) != nullptr) return false;
  *dot1 = static_cast<size_t>(first - text);
  *dot2 = static_cast<size_t>(second - text);
  return true;
}

// Base64url letters and their values plus one (0: not a letter), by table:
// a token's segments are public, so they need not be decoded in constant time.
struct B64UrlTables {
  char letter[64];
  uint8_t value_plus_one[256];
};
constexpr B64UrlTables make_tables() {
  B64UrlTables t{};
  for (uint32_t v = 0; v < 64; ++v) t.letter[v] = b64_letter_ct(v, B64Alphabet::kUrl);
  for (uint32_t c = 0; c < 256; ++c)
    t.value_plus_one[c] = static_cast<uint8_t>(b64_value_plus_one_ct(static_cast<uint8_t>(c), B64Alphabet::kUrl));
  return t;
}
constexpr B64UrlTables kB64Url = make_tables();

// A canonical Base64url segment decoded into `out`, or false: the same
// octets and verdict as b64_decode_canonical_ct for the URL alphabet.
bool decode_segment_native(const char* text, size_t len, std::string& out) {
  if (len % 4 == 1) return false;
  out.resize(b64_decoded_size(len));
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  uint32_t acc = 0;
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    const uint32_t v1 = kB64Url.value_plus_one[static_cast<uint8_t>(text[i])];
    if (v1 == 0) return false;
    acc = (acc << 6) | (v1 - 1);
    if (i % 4 == 3) {
      dst[o++] = static_cast<uint8_t>(acc >> 16);
      dst[o++] = static_cast<uint8_t>(acc >> 8);
      dst[o++] = static_cast<uint8_t>(acc);
      acc = 0;
    }
  }
  if (len % 4 == 2) {
    dst[o++] = static_cast<uint8_t>(acc >> 4);
  } else if (len % 4 == 3) {
    dst[o++] = static_cast<uint8_t>(acc >> 10);
    dst[o++] = static_cast<uint8_t>(acc >> 2);
  }
  return true;
}

// A decoded JSON segment's object, or nullptr without an exception.
PyObject* load_segment(const char* text, size_t len) {
  std::string raw;
  if (!decode_segment_native(text, len, raw)) return nullptr;
  PyObject* plain = json_value_native(raw.data(), raw.size());
  if (plain != nullptr || PyErr_Occurred()) return plain;
  return json_loads_native(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
}

// Unpadded Base64url of public octets, by table.
void append_b64url(std::string& out, const uint8_t* data, size_t len) {
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
    const char quad[4] = {kB64Url.letter[v >> 18], kB64Url.letter[(v >> 12) & 63], kB64Url.letter[(v >> 6) & 63],
                          kB64Url.letter[v & 63]};
    out.append(quad, 4);
  }
  if (len - i == 1) {
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    out.push_back(kB64Url.letter[v >> 18]);
    out.push_back(kB64Url.letter[(v >> 12) & 63]);
  } else if (len - i == 2) {
    const uint32_t v = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8;
    out.push_back(kB64Url.letter[v >> 18]);
    out.push_back(kB64Url.letter[(v >> 12) & 63]);
    out.push_back(kB64Url.letter[(v >> 6) & 63]);
  }
}

// The segment of the header {"alg": "ES256", "typ": "JWT"}: the Base64url of
// its JSON text {"alg":"ES256","typ":"JWT"}, compact and key-sorted.
constexpr char kHeaderSegment[] = "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9";

// The header's alg and typ, checked as the body's steps check them: 1 when
// they pass, 0 when the header is no dict (the body's steps take it), -1
// with the error raised.
int check_header(Frame& f, PyObject* header) {
  const int L = kLineVerifyJwt;
  if (!PyDict_CheckExact(header)) return 0;
  // if header.get("alg") != "ES256": raise ValueError("Unexpected alg")
  f.at(L + 7);
  const int bad_alg = member_differs(header, n.alg, n.ES256);
  if (bad_alg < 0) return -1;
  if (bad_alg) {
    f.at(L + 8);
    value_error("Unexpected alg");
    return -1;
  }
  // typ = header.get("typ"); if typ is not None and typ != "JWT": raise ValueError("Unexpected typ")
  f.at(L + 9);
  PyObject* typ = PyDict_GetItemWithError(header, n.typ);  // borrowed
  if (typ == nullptr && PyErr_Occurred()) return -1;
  const int bad_typ = typ == nullptr || typ == Py_None ? 0 : compare(typ, n.JWT, Py_NE);
  if (bad_typ < 0) return -1;
  if (bad_typ) {
    f.at(L + 10);
    value_error("Unexpected typ");
    return -1;
  }
  return 1;
}

// The last public key read: ints are immutable, so while its two objects
// are held here, the same objects mean the same coordinates.
struct KeyCache {
  PyObject* x = nullptr;
  PyObject* y = nullptr;
  uint8_t bx[32], by[32];
} g_key;

// coords_in_field for a key's coordinates, remembering the last key in
// the field (a public value) so that repeated checks under one key skip the
// conversions.
int key_coords(PyObject* x, PyObject* y, uint8_t bx[32], uint8_t by[32]) {
  if (x == g_key.x && y == g_key.y) {
    memcpy(bx, g_key.bx, 32);
    memcpy(by, g_key.by, 32);
    return 1;
  }
  const int r = coords_in_field(x, y, bx, by);
  if (r == 1) {
    PyObject *old_x = g_key.x, *old_y = g_key.y;  // exact ints: freeing them runs no code
    g_key.x = Py_NewRef(x);
    g_key.y = Py_NewRef(y);
    Py_XDECREF(old_x);
    Py_XDECREF(old_y);
    memcpy(g_key.bx, bx, 32);
    memcpy(g_key.by, by, 32);
  }
  return r;
}

}  // namespace

bool token_sign_is_native() {
  return original(n.b64url_encode, orig.b64url_encode) &&
         base64_is_original(n.urlsafe_b64encode, orig.urlsafe_b64encode) &&
         original(n.sign_ecdsa, orig.sign_ecdsa) && sign_is_pristine();
}

bool token_verify_is_native() {
  PyObject* json = PyDict_GetItemWithError(g_module.globals, n.json);  // borrowed
  if (json == nullptr) PyErr_Clear();
  return json == orig.json && attr_is_original(json, n.loads, orig.json_loads) &&
         attr_is_original(json, n.default_decoder, orig.json_decoder) &&
         attr_is_original(orig.json_decoder, n.scan_once, orig.json_scanner) &&
         original(n.b64url_decode, orig.b64url_decode) &&
         base64_is_original(n.urlsafe_b64decode, orig.urlsafe_b64decode) &&
         original(n.verify_ecdsa, orig.verify_ecdsa) && verify_is_pristine();
}

int token_sign_native(Frame& f, PyObject* payload_obj, PyObject* d, PyObject** token) {
  const int L = kLineSignJwt;
  PyObject* json = PyDict_GetItemWithError(g_module.globals, n.json);  // borrowed
  if (json == nullptr) PyErr_Clear();
  if (json == nullptr || !json_is_original(json) || !token_sign_is_native()) return 0;
  // The header {"alg": "ES256", "typ": "JWT"} always has the same JSON text.
  f.at(L + 6);
  PyObject* encoder = json_encoder();  // borrowed
  if (encoder == nullptr) return PyErr_Occurred() ? -1 : 0;
  uint8_t d32[32];
  const int fits = int_to_be32(d, d32);
  if (fits < 0) return -1;
  if (fits == 0 || !scalar_in_range_ct(d32)) {
    core::secure_wipe(d32, sizeof d32);
    return 0;  // the body raises "Invalid private key" from `_sign_ecdsa_p256_sha256`
  }
  f.at(L + 7);
  // Plain data natively, anything else through the kept encoder.
  std::string plain_json;
  const int plain = json_text_native(payload_obj, plain_json);
  Ref payload_json;
  Py_ssize_t payload_len = 0;
  const char* payload = nullptr;
  if (plain > 0) {
    payload = plain_json.data();
    payload_len = static_cast<Py_ssize_t>(plain_json.size());
  } else if (plain == 0) {
    payload_json = Ref::steal(json_text(encoder, payload_obj));
    payload = payload_json ? PyUnicode_AsUTF8AndSize(payload_json.get(), &payload_len) : nullptr;
  }
  if (payload == nullptr) {
    core::secure_wipe(d32, sizeof d32);
    return -1;
  }
  // H "." P, signed, then "." S.
  f.at(L + 8);
  std::string text;
  text.reserve(sizeof kHeaderSegment + b64_encoded_size(static_cast<size_t>(payload_len), false) + 88);
  text.append(kHeaderSegment, sizeof kHeaderSegment - 1);
  text.push_back('.');
  f.at(L + 9);
  append_b64url(text, reinterpret_cast<const uint8_t*>(payload), static_cast<size_t>(payload_len));
  f.at(L + 11);
  uint8_t digest[32], k[32], sig[64];
  core::sha256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  core::rfc6979_nonce_p256_sha256(d32, digest, sizeof digest, k);
  const core::Status status = core::ecdsa_p256_sign(d32, digest, k, sig);
  core::secure_wipe(d32, sizeof d32);
  core::secure_wipe(k, sizeof k);
  if (status != core::Status::kOk) {
    // What `_sign_ecdsa_p256_sha256` raises for a nonce that fails, with its entry.
    const bool infinity = status == core::Status::kInfinity, r_zero = status == core::Status::kRZero;
    api().raise(PyExc_ValueError, infinity ? "Failed to generate signature point"
                                  : r_zero ? "Invalid signature nonce (r == 0)"
                                           : "Invalid signature nonce (s == 0)");
    api().add_traceback(g_ctx, "_sign_ecdsa_p256_sha256", kLineSign + (infinity ? 9 : r_zero ? 12 : 15));
    return -1;
  }
  f.at(L + 12);
  text.push_back('.');
  append_b64url(text, sig, sizeof sig);
  *token = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  return *token != nullptr ? 1 : -1;
}

int token_verify_native(Frame& f, PyObject* token, PyObject* public_key_xy, Ref& payload) {
  const int L = kLineVerifyJwt;
  PyObject *qx, *qy;
  if (!int_pair(public_key_xy, &qx, &qy)) return 0;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(token, &size);
  if (text == nullptr) {
    PyErr_Clear();  // lone surrogates: the body's steps report them
    return 0;
  }
  const size_t len = static_cast<size_t>(size);
  size_t dot1 = 0, dot2 = 0;
  if (!split_token(text, len, &dot1, &dot2)) return 0;
  // The default header's segment needs no reading: its alg and typ pass.
  const bool default_header =
      dot1 == sizeof kHeaderSegment - 1 && memcmp(text, kHeaderSegment, sizeof kHeaderSegment - 1) == 0;
  Ref header;
  if (!default_header) {
    f.at(L + 2);
    header = Ref::steal(load_segment(text, dot1));
    if (!header) return PyErr_Occurred() ? -1 : 0;
  }
  f.at(L + 3);
  payload = Ref::steal(load_segment(text + dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return PyErr_Occurred() ? -1 : 0;
  std::string signature;
  if (!decode_segment_native(text + dot2 + 1, len - dot2 - 1, signature) || signature.size() != 64) return 0;
  if (!default_header && check_header(f, header.get()) <= 0) return PyErr_Occurred() ? -1 : 0;
  // if not _verify_ecdsa_p256_sha256(<signing input>, signature, public_key_xy): "Invalid signature"
  f.at(L + 11);
  bool good = false;
  const auto* sig = reinterpret_cast<const uint8_t*>(signature.data());
  static const uint8_t kZero[32] = {};
  if (memcmp(sig, kZero, 32) != 0 && memcmp(sig + 32, kZero, 32) != 0 && core::p256_less_than_n_vartime(sig) &&
      core::p256_less_than_n_vartime(sig + 32)) {
    uint8_t bx[32], by[32];
    const int in_field = key_coords(qx, qy, bx, by);
    if (in_field < 0) return -1;
    if (in_field) {
      uint8_t digest[32];
      core::sha256(reinterpret_cast<const uint8_t*>(text), dot2, digest);
      good = core::ecdsa_p256_verify_vartime(digest, sig, bx, by);
    }
  }
  if (!good) {
    f.at(L + 12);
    value_error("Invalid signature");
    return -1;
  }
  return 1;
}

}  // namespace brm::mod::jwt
