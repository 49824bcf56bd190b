// brelmorpro.sign: the "sign" command, which issues an ES256 token from a JSON
// payload (inline or in a file) and a private key file.
#include "modules/common.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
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
// token as it was.  This applies only to the paths the command line makes,
// and only where renaming a new file into place is the same as rewriting the
// old one; everything else is written by the object's own `write_text`.

// The class of the paths that `pathlib.Path(...)` makes here, and its own
// `write_text`, kept when the module is initialised.
PyObject* g_path_class = nullptr;
PyObject* g_path_write_text = nullptr;
PyObject* g_write_text_name = nullptr;  // "write_text", interned

constexpr long kProcSuperMagic = 0x9fa0;

std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool on_procfs(const std::string& path) {
  struct statfs fs;
  return statfs(path.c_str(), &fs) == 0 && fs.f_type == kProcSuperMagic;
}

enum class Target { kNew, kExisting, kOther };

// What `path` is, following its symbolic links (after which `path` names the
// file they lead to and `st` holds that file's status).  kOther leaves the
// writing to `write_text`: a directory, FIFO, device or socket, a dangling
// link (writing through it creates the file it names), a link of /proc
// (/dev/stdout and /proc/self/fd/N reopen what a descriptor refers to, not a
// path), a path ending in "/", a file with other hard links (they must see
// the new content too) or one the process may not write.  A status error
// other than a missing target is left to `write_text` to report.
Target resolve_target(std::string& path, struct stat& st) {
  for (int hops = 0; hops < 40; ++hops) {
    if (path.empty() || path.back() == '/') return Target::kOther;
    if (lstat(path.c_str(), &st) < 0) return errno == ENOENT && hops == 0 ? Target::kNew : Target::kOther;
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink != 1 || faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) < 0) return Target::kOther;
      return Target::kExisting;
    }
    if (!S_ISLNK(st.st_mode) || on_procfs(dir_of(path))) return Target::kOther;
    char link[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) return Target::kOther;
    std::string next(link, static_cast<size_t>(n));
    path = next[0] == '/' ? next : dir_of(path) + "/" + next;
  }
  return Target::kOther;
}

// Opens a new, exclusively created file next to `path` ("." + name + random
// suffix), with the mode a plain create gives (0666 less the umask).
int open_temporary(const std::string& path, std::string& temporary) {
  const size_t slash = path.rfind('/');
  const std::string head = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t salt = 0;
    if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
      salt = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr)) ^ (attempt * 0x9E3779B97F4A7C15ull);
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(salt));
    temporary = head + "." + name + suffix;
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Writes `data` into a temporary file and renames it over `path`.  Returns 1
// when done; 0 when no temporary could be made or given the replaced file's
// owner (nothing has changed, the caller writes the ordinary way); -1 with
// errno set when a later step failed, the temporary removed.  Runs without
// the interpreter lock.
int replace_file(const std::string& path, Target kind, const struct stat& old, const char* data, size_t size) {
  std::string temporary;
  int fd = open_temporary(path, temporary);
  if (fd < 0) return 0;
  if (kind == Target::kExisting) {
    struct stat mine;
    const bool same_owner = fstat(fd, &mine) == 0 && mine.st_uid == old.st_uid && mine.st_gid == old.st_gid;
    if (!same_owner && fchown(fd, old.st_uid, old.st_gid) < 0) {
      close(fd);
      unlink(temporary.c_str());
      return 0;
    }
  }
  bool ok = kind != Target::kExisting || fchmod(fd, old.st_mode & 07777) == 0;
  while (ok && size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
    } else {
      data += n;
      size -= static_cast<size_t>(n);
    }
  }
  ok = ok && fsync(fd) == 0;
  if (close(fd) < 0) ok = false;
  ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
  if (ok) return 1;
  const int error = errno;
  unlink(temporary.c_str());
  errno = error;
  return -1;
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

  std::string target(raw, static_cast<size_t>(raw_size));
  int result = 0, error = 0;
  Py_BEGIN_ALLOW_THREADS
  struct stat old;
  const Target kind = resolve_target(target, old);
  if (kind != Target::kOther) {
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
  // jwt = sign(payload, args.private)
  f.at(25);
  BRM_LET(sign_fn, lookup_name(ctx(), "sign"));
  BRM_LET(private_path, PyObject_GetAttrString(args, "private"));
  BRM_LET(jwt, call(sign_fn.get(), payload.get(), private_path.get()));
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

// def sign(payload, privateKeyPath):
PyObject* sign(Frame& f, PyObject* const* args) {
  PyObject *payload = args[0], *private_path = args[1];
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
  // return sign_es256_jwt_with_jwk(payload, privateJwk)
  f.at(34);
  return call(sign_with_jwk.get(), payload, private_jwk.get());
}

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
