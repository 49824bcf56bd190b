// brelmorpro.sign: the "sign" command, which issues an ES256 token from a JSON
// payload (inline or in a file) and a private key file.
#include "modules/common.h"

#include "core/der.h"
#include "core/p256.h"
#include "core/sha256.h"
#include "modules/file_replace.h"
#include "modules/trusted_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace brm::mod {
namespace {

rt::ModuleContext g_module = BRM_PACKAGE_CONTEXT(sign);
rt::ModuleContext& ctx() { return g_module; }

// payload = json.loads(<text>)
PyObject* json_loads(PyObject* text) {
  BRM_LET(json, lookup_name(ctx(), "json"));
  BRM_LET(loads, PyObject_GetAttrString(json.get(), "loads"));
  return call(loads.get(), text);
}

// The payload text was no JSON: read it as the name of a JSON file.  Runs
// while the decode error is being handled, so errors raised here carry it as
// their context.
PyObject* payload_from_file(Frame& f, PyObject* args) {
  // payloadPath = pathlib.Path(args.payload)
  f.at(11);
  BRM_LET(pathlib, lookup_name(ctx(), "pathlib"));
  BRM_LET(path_type, PyObject_GetAttrString(pathlib.get(), "Path"));
  BRM_LET(text, PyObject_GetAttrString(args, "payload"));
  BRM_LET(payload_path, call(path_type.get(), text.get()));
  // if not payloadPath.exists(): raise ValueError(...)
  f.at(12);
  BRM_LET(exists, PyObject_CallMethod(payload_path.get(), "exists", nullptr));
  const int found = PyObject_IsTrue(exists.get());
  if (found < 0) return nullptr;
  if (!found) {
    f.at(13);
    ctx().api.raise(PyExc_ValueError, "payload must be a JSON object string or a path to a JSON file");
    return nullptr;
  }
  // payload = json.loads(payloadPath.read_text(encoding="utf-8-sig"))
  f.at(14);
  BRM_LET(read_text, PyObject_GetAttrString(payload_path.get(), "read_text"));
  BRM_LET(encoding, PyUnicode_FromString("utf-8-sig"));
  BRM_LET(content, call_kw1(read_text.get(), "encoding", encoding.get()));
  return json_loads(content.get());
}

// ---------------------------------------------------------------- token file
//
// The token file is replaced whole: the token goes into a new file in the
// same directory, which is flushed and then renamed over the target, so a
// write that fails midway (disk full, file-size limit) leaves the previous
// token as it was (file_replace.h).  This applies only to the paths the
// command line makes, and only where renaming a new file into place is the
// same as rewriting the old one; everything else is written by the object's
// own `write_text`.
//
// A symbolic link is never resolved here and renamed over: `write_text`
// opens it, so the link's file receives the token in place, and the kernel's
// protections for links apply to that open.  A link that another user
// planted in a sticky, world-writable directory (/tmp), anywhere on the way
// to the token file, is refused before that, as the kernel refuses such a
// link at the end of a path under fs.protected_symlinks, whatever that
// setting says: otherwise such a link would let its owner choose any file
// for the token to replace.

// The class of the paths that `pathlib.Path(...)` makes here, and its own
// `write_text`, kept when the module is initialised.
PyObject* g_path_class = nullptr;
PyObject* g_path_write_text = nullptr;
PyObject* g_write_text_name = nullptr;  // "write_text", interned

enum class Target { kNew, kExisting, kPlantedLink, kOther };

// What `path` names, without following a link (`st` holds its lstat).
// kOther leaves the writing to `write_text`: a link (written through), a
// directory, FIFO, device or socket, a path ending in "/", a file with other
// hard links (they must see the new content too) or one the process may not
// write.  A status error other than a missing file is left to `write_text`
// to report.
Target classify_target(const std::string& path, struct stat& st) {
  if (path.empty()) return Target::kOther;
  if (files::path_has_planted_link(path)) return Target::kPlantedLink;
  if (path.back() == '/') return Target::kOther;
  if (lstat(path.c_str(), &st) < 0) return errno == ENOENT ? Target::kNew : Target::kOther;
  if (S_ISLNK(st.st_mode)) return Target::kOther;
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) < 0)
    return Target::kOther;
  return Target::kExisting;
}

// Writes `data` into a temporary file and renames it over `path`.  Returns 1
// when done; 0 when no temporary could be made or given the replaced file's
// owner (nothing has changed, the caller writes the ordinary way); -1 with
// errno set when a later step failed, the temporary removed.  Runs without
// the interpreter lock.
int replace_file(const std::string& path, Target kind, const struct stat& old, const char* data, size_t size) {
  files::NewFile replacement;
  // The mode a plain create gives (0666 less the umask), or the old file's.
  if (!files::open_new_file(path, replacement, 0666)) return 0;
  const int fd = replacement.fd;
  if (kind == Target::kExisting) {
    struct stat mine;
    const bool same_owner = fstat(fd, &mine) == 0 && mine.st_uid == old.st_uid && mine.st_gid == old.st_gid;
    if (!same_owner && fchown(fd, old.st_uid, old.st_gid) < 0) {
      files::commit_new_file(replacement, path, false);  // discards it
      return 0;
    }
  }
  bool ok = kind != Target::kExisting || fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && files::write_all(fd, data, size);
  return files::commit_new_file(replacement, path, ok) ? 1 : -1;
}

// args.jwt.write_text(jwt), replacing the file whole when `path` is one of
// the command line's paths (exact class, its own write_text) and `token` is
// text that every locale writes as ASCII.  Returns 1 when written, 0 when the
// caller must call write_text (nothing has been touched), -1 with the
// OSError a plain write raises (errno, the target as file name).
int write_token_file(PyObject* path, PyObject* token) {
  if (g_path_class == nullptr || Py_TYPE(path) != reinterpret_cast<PyTypeObject*>(g_path_class) ||
      !PyUnicode_CheckExact(token))
    return 0;
  if (!attr_is_original(g_path_class, g_write_text_name, g_path_write_text)) return 0;
  Ref data = Ref::steal(PyUnicode_AsASCIIString(token));
  if (!data) {
    PyErr_Clear();
    return 0;
  }
  Ref fspath = Ref::steal(PyOS_FSPath(path));
  if (!fspath) return -1;
  Ref encoded = Ref::steal(PyUnicode_EncodeFSDefault(fspath.get()));
  if (!encoded) return -1;
  char* raw = nullptr;
  Py_ssize_t raw_size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &raw, &raw_size) < 0) return -1;
  if (strlen(raw) != static_cast<size_t>(raw_size)) return 0;  // embedded NUL: open() reports it
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(data.get(), &bytes, &size) < 0) return -1;

  const std::string target(raw, static_cast<size_t>(raw_size));
  int result = 0, error = 0;
  Py_BEGIN_ALLOW_THREADS
  struct stat old;
  const Target kind = classify_target(target, old);
  if (kind == Target::kPlantedLink) {
    result = -1;
    error = EACCES;  // what the kernel's own refusal reports
  } else if (kind != Target::kOther) {
    result = replace_file(target, kind, old, bytes, static_cast<size_t>(size));
    error = errno;
  }
  Py_END_ALLOW_THREADS
  if (result < 0) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fspath.get());
  }
  return result;
}

// Keeps the class of `pathlib.Path(".")` and its `write_text`.
int remember_path_class() {
  Ref pathlib = Ref::steal(lookup_name(ctx(), "pathlib"));
  if (!pathlib) return -1;
  Ref path_type = Ref::steal(PyObject_GetAttrString(pathlib.get(), "Path"));
  if (!path_type) return -1;
  Ref dot = Ref::steal(PyUnicode_FromString("."));
  if (!dot) return -1;
  Ref sample = Ref::steal(call(path_type.get(), dot.get()));
  if (!sample) return -1;
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(sample.get()));
  if (g_write_text_name == nullptr && (g_write_text_name = intern("write_text")) == nullptr) return -1;
  PyObject* write_text = PyObject_GetAttr(cls, g_write_text_name);
  if (!write_text) return -1;
  Py_XDECREF(g_path_write_text);
  Py_XDECREF(g_path_class);
  g_path_write_text = write_text;
  g_path_class = Py_NewRef(cls);
  return 0;
}

PyObject* sign_token(Frame& f, PyObject* payload, PyObject* private_path, PyObject* kid);

// def signJwt(args):
PyObject* sign_jwt(Frame& f, PyObject* const* argv) {
  PyObject* args = argv[0];
  // try: payload = json.loads(args.payload)
  f.at(9);
  Ref payload;
  {
    BRM_LET(text, PyObject_GetAttrString(args, "payload"));
    payload = Ref::steal(json_loads(text.get()));
  }
  if (!payload) {
    // except json.JSONDecodeError:
    PyObject* error = PyErr_GetRaisedException();
    f.at(10);
    Ref json = Ref::steal(lookup_name(ctx(), "json"));
    Ref decode_error = json ? Ref::steal(PyObject_GetAttrString(json.get(), "JSONDecodeError")) : Ref();
    if (!decode_error) {
      Py_DECREF(error);
      return nullptr;
    }
    if (!PyErr_GivenExceptionMatches(error, decode_error.get())) {
      f.at(9);
      PyErr_SetRaisedException(error);
      return nullptr;
    }
    // The caught error keeps the entry of the statement that raised it.
    PyErr_SetRaisedException(error);
    ctx().api.add_traceback(&ctx(), "signJwt", 9);
    error = PyErr_GetRaisedException();
    PyObject* outer = PyErr_GetHandledException();
    PyErr_SetHandledException(error);
    payload = Ref::steal(payload_from_file(f, args));
    PyErr_SetHandledException(outer);
    Py_XDECREF(outer);
    Py_DECREF(error);
    if (!payload) return nullptr;
  }
  // if not isinstance(payload, dict): raise ValueError("JWT payload must be a JSON object")
  f.at(16);
  if (!PyDict_Check(payload.get())) {
    f.at(17);
    ctx().api.raise(PyExc_ValueError, "JWT payload must be a JSON object");
    return nullptr;
  }
  // if args.expires is not None:
  f.at(19);
  {
    BRM_LET(expires, PyObject_GetAttrString(args, "expires"));
    if (expires.get() != Py_None) {
      // now = int(time.time())
      f.at(20);
      BRM_LET(time_mod, lookup_name(ctx(), "time"));
      BRM_LET(seconds, PyObject_CallMethod(time_mod.get(), "time", nullptr));
      BRM_LET(now, PyNumber_Long(seconds.get()));
      f.at(21);
      if (PyObject_SetItem(payload.get(), Ref::steal(PyUnicode_FromString("iat")).get(), now.get()) < 0)
        return nullptr;
      f.at(22);
      if (PyObject_SetItem(payload.get(), Ref::steal(PyUnicode_FromString("nbf")).get(), now.get()) < 0)
        return nullptr;
      // payload["exp"] = now + int(args.expires)
      f.at(23);
      BRM_LET(expires_again, PyObject_GetAttrString(args, "expires"));
      BRM_LET(delta, PyNumber_Long(expires_again.get()));
      BRM_LET(exp, PyNumber_Add(now.get(), delta.get()));
      if (PyObject_SetItem(payload.get(), Ref::steal(PyUnicode_FromString("exp")).get(), exp.get()) < 0)
        return nullptr;
    }
  }
  // jwt = sign(payload, args.private); with the host's "--kid", the token's
  // header names the key.
  f.at(25);
  PyObject* kid_raw = nullptr;
  if (PyObject_GetOptionalAttrString(args, "kid", &kid_raw) < 0) return nullptr;
  Ref kid = Ref::steal(kid_raw);
  BRM_LET(private_path, PyObject_GetAttrString(args, "private"));
  Ref jwt;
  if (kid && kid.get() != Py_None) {
    jwt = Ref::steal(sign_token(f, payload.get(), private_path.get(), kid.get()));
  } else {
    BRM_LET(sign_fn, lookup_name(ctx(), "sign"));
    jwt = Ref::steal(call(sign_fn.get(), payload.get(), private_path.get()));
  }
  if (!jwt) return nullptr;
  // args.jwt.write_text(jwt), replacing a regular file whole (see above)
  f.at(26);
  {
    BRM_LET(out_path, PyObject_GetAttrString(args, "jwt"));
    const int replaced = write_token_file(out_path.get(), jwt.get());
    if (replaced < 0) return nullptr;
    if (replaced == 0) {
      BRM_LET(written, PyObject_CallMethod(out_path.get(), "write_text", "O", jwt.get()));
    }
  }
  // return jwt
  f.at(27);
  return jwt.release();
}

// ---------------------------------------------------------------- the key
//
// The key codec reads keys leniently, as its other callers need: it takes
// the scalar and the public point as they stand, and a DER element may
// declare more bytes than the data holds (the contents then stop at the end
// of the data).  A key that contradicts itself would still sign, and every
// token it made would fail at the verifier of whoever holds the public key.
// So before signing, the key must agree with itself:
//   - no DER element of the key declares more bytes than it holds (a key cut
//     short in its scalar would otherwise sign with the few bytes left,
//     padded with zeros in front: a scalar of 10 bytes where 32 were meant);
//   - the EC private key holds nothing after its scalar but the curve
//     parameters and the public key, and a public key it holds is readable;
//   - the scalar d lies in [1, n - 1] (the token engine's own test);
//   - a public point carried with the key lies on the curve and is d·G.

// Reads the header of the DER element at `pos` below `limit` with the core's
// reader: its tag and the range of its contents.  False when the header or
// the contents run past `limit` (the reader clamps them; here that is a key
// cut short).  Lengths follow the key codec's reading: a long form of any
// number of octets, the first length octet 0x80 meaning 0.
bool der_element(const uint8_t* data, size_t pos, size_t limit, uint8_t& tag, size_t& start, size_t& end) {
  core::DerTlv tlv;
  if (core::der_read_tlv(core::DerSpan{data, limit}, pos, &tlv) != core::DerStatus::kOk) return false;
  if (tlv.long_form_present != tlv.long_form_count || !tlv.complete()) return false;
  tag = tlv.tag;
  start = tlv.value_offset;
  end = start + tlv.value_size;
  return true;
}

constexpr int kDerDepth = 32;  // deeper than any key; beyond it nothing is judged

// Whether every element in data[pos, limit) lies within it, and so does
// every element inside a constructed one (tag bit 0x20: SEQUENCE, [0], [1]).
// `octet_string_at` names the position in `data` of the OCTET STRING whose
// contents hold DER too (a PKCS#8 key's privateKey), or is SIZE_MAX.
bool der_fits(const uint8_t* data, size_t pos, size_t limit, int depth, size_t octet_string_at = SIZE_MAX) {
  if (depth > kDerDepth) return true;
  while (pos < limit) {
    uint8_t tag;
    size_t start, end;
    if (!der_element(data, pos, limit, tag, start, end)) return false;
    const bool holds_der = (tag & 0x20) != 0 || (tag == 0x04 && pos == octet_string_at);
    if (holds_der && !der_fits(data, start, end, depth + 1, octet_string_at)) return false;
    pos = end;
  }
  return true;
}

// The position of a PKCS#8 key's privateKey element in `der`: the third
// element of the outer SEQUENCE after an INTEGER and a SEQUENCE, when it is
// an OCTET STRING; SIZE_MAX otherwise (a SEC1 key).
size_t pkcs8_private_key_at(const uint8_t* der, size_t size) {
  uint8_t tag;
  size_t start, end, pos;
  if (!der_element(der, 0, size, tag, start, end) || tag != 0x30) return SIZE_MAX;
  const size_t seq_end = end;
  pos = start;
  const uint8_t expected[] = {0x02, 0x30};
  for (uint8_t want : expected) {
    if (!der_element(der, pos, seq_end, tag, start, end) || tag != want) return SIZE_MAX;
    pos = end;
  }
  if (!der_element(der, pos, seq_end, tag, start, end) || tag != 0x04) return SIZE_MAX;
  return pos;
}

// What an EC private key holds after its scalar, read strictly.  The codec
// skips elements it does not know and a public key [1] it cannot read; a key
// damaged there (a bit flipped in the last blocks of an encrypted key lands
// on that tag) would then lose the d·G comparison below and sign with a
// damaged scalar.  Only the curve parameters [0] (one OID, the curve the
// PKCS#8 wrapper names when there is one) and then the public key [1] may
// follow the scalar, each at most once.
enum class TailStatus { kOk, kForeignElement, kCurveMismatch };

struct EcKeyTail {
  TailStatus status = TailStatus::kOk;
  bool has_public_key = false;  // a [1] element is present
};

// The contents [start, end) of the `index`-th element of the SEQUENCE whose
// contents are data[pos, limit); false if there is no such element.
bool nth_element(const uint8_t* data, size_t pos, size_t limit, int index, uint8_t& tag, size_t& start,
                 size_t& end) {
  for (int k = 0; k <= index; ++k) {
    if (pos >= limit || !der_element(data, pos, limit, tag, start, end)) return false;
    pos = end;
  }
  return true;
}

EcKeyTail ec_key_tail(const uint8_t* der, size_t size) {
  EcKeyTail tail;
  uint8_t tag;
  size_t start, end;
  // The ECPrivateKey: the whole input (SEC1) or a PKCS#8 key's privateKey.
  size_t key_at = 0, key_limit = size;
  const uint8_t* curve_oid = nullptr;
  size_t curve_oid_size = 0;
  const size_t octets_at = pkcs8_private_key_at(der, size);
  if (octets_at != SIZE_MAX) {
    if (!der_element(der, octets_at, size, tag, start, end)) return tail;
    key_at = start;
    key_limit = end;
    size_t seq_start, seq_end, alg_start, alg_end;
    if (der_element(der, 0, size, tag, seq_start, seq_end) &&
        nth_element(der, seq_start, seq_end, 1, tag, alg_start, alg_end) &&
        nth_element(der, alg_start, alg_end, 1, tag, start, end) && tag == 0x06) {
      curve_oid = der + start;
      curve_oid_size = end - start;
    }
  }
  size_t seq_start, seq_end;
  if (!der_element(der, key_at, key_limit, tag, seq_start, seq_end) || tag != 0x30) return tail;
  // Past the version and the scalar (the codec has checked both).
  size_t pos = seq_start;
  for (int k = 0; k < 2; ++k) {
    if (pos >= seq_end || !der_element(der, pos, seq_end, tag, start, end)) return tail;
    pos = end;
  }
  uint8_t last = 0;
  while (pos < seq_end) {
    if (!der_element(der, pos, seq_end, tag, start, end)) return tail;  // der_fits reports it
    if ((tag != 0xA0 && tag != 0xA1) || tag <= last) {
      tail.status = TailStatus::kForeignElement;
      return tail;
    }
    last = tag;
    if (tag == 0xA1) tail.has_public_key = true;
    if (tag == 0xA0 && curve_oid != nullptr) {
      size_t oid_start, oid_end;
      uint8_t oid_tag;
      if (!der_element(der, start, end, oid_tag, oid_start, oid_end) || oid_tag != 0x06 || oid_end != end) {
        tail.status = TailStatus::kForeignElement;  // not the one OID parameters hold
        return tail;
      }
      if (oid_end - oid_start != curve_oid_size || memcmp(der + oid_start, curve_oid, curve_oid_size) != 0) {
        tail.status = TailStatus::kCurveMismatch;
        return tail;
      }
    }
    pos = end;
  }
  return tail;
}

PyObject* text(const char* s) { return PyUnicode_FromString(s); }

// Refuses `jwk`, read from `pem_text`, when the key contradicts itself (see
// above).  0, or -1 with an exception set: the codec's and the token
// engine's errors pass through, a contradiction raises ValueError.
int check_private_key(PyObject* pem_text, PyObject* jwk) {
  bool has_public_key = false;
  Ref to_der = Ref::steal(import_name(ctx(), ".decodekey", "pem_private_key_to_der"));
  if (!to_der) return -1;
  Ref der = Ref::steal(call(to_der.get(), pem_text));
  if (!der) return -1;
  if (PyBytes_Check(der.get())) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(PyBytes_AsString(der.get()));
    const size_t size = static_cast<size_t>(PyBytes_Size(der.get()));
    if (!der_fits(bytes, 0, size, 0, pkcs8_private_key_at(bytes, size))) {
      ctx().api.raise(PyExc_ValueError, "Private key DER declares more bytes than it holds");
      return -1;
    }
    const EcKeyTail tail = ec_key_tail(bytes, size);
    if (tail.status == TailStatus::kForeignElement) {
      ctx().api.raise(PyExc_ValueError, "EC private key holds an element other than its curve and public key");
      return -1;
    }
    if (tail.status == TailStatus::kCurveMismatch) {
      ctx().api.raise(PyExc_ValueError, "EC private key names a curve other than its PKCS#8 algorithm");
      return -1;
    }
    has_public_key = tail.has_public_key;
  }
  // d in [1, n - 1], else "Invalid private key"; a record of another curve
  // fails here with the token engine's "Unsupported JWK key type or curve".
  Ref d_from_jwk = Ref::steal(import_name(ctx(), ".jwt_es256", "private_key_d_from_jwk"));
  if (!d_from_jwk) return -1;
  Ref d = Ref::steal(call(d_from_jwk.get(), jwk));
  if (!d) return -1;
  Ref x_name = Ref::steal(text("x")), y_name = Ref::steal(text("y"));
  if (!x_name || !y_name) return -1;
  const int has_x = PySequence_Contains(jwk, x_name.get());
  const int has_y = has_x == 1 ? PySequence_Contains(jwk, y_name.get()) : has_x;
  if (has_y < 0) return -1;
  if (has_y == 0) {
    // A [1] element the codec could not read is a damaged key, not a key
    // without its public point.
    if (has_public_key) {
      ctx().api.raise(PyExc_ValueError, "Public key of the private key cannot be read");
      return -1;
    }
    return 0;  // no public point carried: nothing to compare
  }
  Ref xy_from_jwk = Ref::steal(import_name(ctx(), ".jwt_es256", "public_key_xy_from_jwk"));
  if (!xy_from_jwk) return -1;
  Ref xy = Ref::steal(call(xy_from_jwk.get(), jwk));
  if (!xy) return -1;
  PyObject *x, *y;
  uint8_t qx[32], qy[32];
  if (!int_pair(xy.get(), &x, &y)) {
    PyErr_SetString(PyExc_TypeError, "public point must be a pair of ints");
    return -1;
  }
  const int x_fits = int_to_be32(x, qx);
  const int y_fits = x_fits == 1 ? int_to_be32(y, qy) : x_fits;
  if (y_fits < 0) return -1;
  if (y_fits == 0 || !core::p256_is_on_curve_vartime(qx, qy)) {
    ctx().api.raise(PyExc_ValueError, "Public point of the private key is not on the curve");
    return -1;
  }
  // d·G in constant time; the scalar's bytes are wiped at once.  The point
  // is the public key, so comparing it may take any time.
  uint8_t scalar[32], gx[32], gy[32];
  const int d_fits = int_to_be32(d.get(), scalar);
  core::Status status = core::Status::kInvalid;
  if (d_fits == 1) status = core::p256_scalar_base_mult(scalar, gx, gy);
  core::secure_wipe(scalar, sizeof scalar);
  if (d_fits < 0) return -1;
  if (status != core::Status::kOk || memcmp(gx, qx, 32) != 0 || memcmp(gy, qy, 32) != 0) {
    ctx().api.raise(PyExc_ValueError, "Public point of the private key does not match its private scalar");
    return -1;
  }
  return 0;
}

// A token is JSON, which has no NaN or Infinity: json.dumps(payload,
// allow_nan=False) raises the interpreter's "Out of range float values are
// not JSON compliant" for them (the token engine writes them as bare words).
int check_payload_is_json(PyObject* payload) {
  Ref json = Ref::steal(lookup_name(ctx(), "json"));
  if (!json) return -1;
  Ref dumps = Ref::steal(PyObject_GetAttrString(json.get(), "dumps"));
  if (!dumps) return -1;
  Ref written = Ref::steal(call_kw1(dumps.get(), "allow_nan", Py_False, payload));
  return written ? 0 : -1;
}

// The "kid" of a token signed with `jwk` when the signer gave "--kid"
// without a value: the RFC 7638 thumbprint of the key's public key, d·G
// (computed in constant time, the scalar's bytes wiped at once).
PyObject* key_thumbprint(PyObject* jwk) {
  BRM_LET(d_from_jwk, import_name(ctx(), ".jwt_es256", "private_key_d_from_jwk"));
  BRM_LET(d, call(d_from_jwk.get(), jwk));
  uint8_t scalar[32], point[64];
  const int fits = int_to_be32(d.get(), scalar);
  core::Status status = core::Status::kInvalid;
  if (fits == 1) status = core::p256_scalar_base_mult(scalar, point, point + 32);
  core::secure_wipe(scalar, sizeof scalar);
  if (fits < 0) return nullptr;
  if (status != core::Status::kOk) return value_error(ctx(), "Invalid private key");
  const std::string print = keys::thumbprint(point);
  return PyUnicode_FromStringAndSize(print.data(), static_cast<Py_ssize_t>(print.size()));
}

// def sign(payload, privateKeyPath): and, with `kid` (a text; empty for the
// key's thumbprint), the same with {"kid": kid} in the token's header.
PyObject* sign_token(Frame& f, PyObject* payload, PyObject* private_path, PyObject* kid) {
  // from .decodekey import pem_private_key_to_jwk
  f.at(30);
  BRM_LET(pem_to_jwk, import_name(ctx(), ".decodekey", "pem_private_key_to_jwk"));
  // from .jwt_es256 import sign_es256_jwt_with_jwk
  f.at(31);
  BRM_LET(sign_with_jwk, import_name(ctx(), ".jwt_es256", "sign_es256_jwt_with_jwk"));
  // privateKey = privateKeyPath.read_text()
  f.at(32);
  BRM_LET(private_key, PyObject_CallMethod(private_path, "read_text", nullptr));
  // privateJwk = pem_private_key_to_jwk(privateKey)
  f.at(33);
  BRM_LET(private_jwk, call(pem_to_jwk.get(), private_key.get()));
  // A key that contradicts itself signs nothing (see above).
  if (check_private_key(private_key.get(), private_jwk.get()) < 0) return nullptr;
  // return sign_es256_jwt_with_jwk(payload, privateJwk), for a payload that is JSON
  f.at(34);
  if (check_payload_is_json(payload) < 0) return nullptr;
  if (kid == nullptr) return call(sign_with_jwk.get(), payload, private_jwk.get());
  if (!PyUnicode_Check(kid)) {
    PyErr_SetString(PyExc_TypeError, "kid must be a text");
    return nullptr;
  }
  Ref key_id = PyUnicode_GetLength(kid) == 0 ? Ref::steal(key_thumbprint(private_jwk.get())) : Ref::borrow(kid);
  if (!key_id) return nullptr;
  BRM_LET(header, Py_BuildValue("{s:O}", "kid", key_id.get()));
  return call_kw1(sign_with_jwk.get(), "header", header.get(), payload, private_jwk.get());
}

PyObject* sign(Frame& f, PyObject* const* args) { return sign_token(f, args[0], args[1], nullptr); }

const Param kArgsParam[] = {{"args", ArgKind::kAny, nullptr}};
const Param kSignParams[] = {{"payload", ArgKind::kAny, nullptr}, {"privateKeyPath", ArgKind::kAny, nullptr}};
const FuncSpec kSignJwt{"signJwt", "signJwt", 7, kArgsParam, 1, nullptr, sign_jwt};
const FuncSpec kSign{"sign", "sign", 29, kSignParams, 2, nullptr, sign};

int body(Frame& f) {
  // import pathlib, json, time, logging
  if (rt::bind_imports(f, 1, {"pathlib", "json", "time", "logging"}) < 0) return -1;
  // logger = logging.getLogger(__file__)
  f.at(5);
  if (rt::bind_logger(f) < 0) return -1;
  if (rt::bind_function(f, kSignJwt) < 0) return -1;
  if (rt::bind_function(f, kSign) < 0) return -1;
  return remember_path_class();
}

}  // namespace
}  // namespace brm::mod

BRM_PACKAGE_MODULE(sign, ::brm::mod::g_module, nullptr, ::brm::mod::body)
