// brelmorpro.keygen: the "keygen" command, which writes a fresh ES256 key
// pair as two PEM files.
#include "modules/common.h"

#include "modules/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace brm::mod {
namespace {

rt::ModuleContext g_module = BRM_PACKAGE_CONTEXT(keygen);
rt::ModuleContext& ctx() { return g_module; }

// def keygen(args):
PyObject* keygen(Frame& f, PyObject* const* args) {
  // createKeypair(args.private, args.public)
  f.at(4);
  BRM_LET(create, lookup_name(ctx(), "createKeypair"));
  BRM_LET(private_path, PyObject_GetAttrString(args[0], "private"));
  BRM_LET(public_path, PyObject_GetAttrString(args[0], "public"));
  BRM_LET(result, call(create.get(), private_path.get(), public_path.get()));
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------- key files
//
// A key file that is a file-system path is never written in place.  The PEM
// goes into a new file next to the target (file_replace.h), which is flushed
// and renamed over it: no earlier reader's descriptor, no other owner's inode
// and no link target ever sees the private key, and a write that fails
// (disk full, file-size limit) leaves the old file whole.  The private key
// file gets mode 0600 exactly; the public key file 0644 less the umask, so it
// is never group- or world-writable, since a build trusts what it holds.
// Objects that are not file-system paths are left to their own `write_bytes`.

struct KeyFile {
  Ref fspath;           // os.fspath() of the caller's object; null when it is no path
  std::string path;     // the same, encoded for the file system
  bool exists = false;  // whether lstat found something at `path`
  struct stat st {};    // that lstat
};

// Fills `file` for `object`.  Returns 1 for a file-system path (os.PathLike),
// 0 for another object, -1 with an exception set.
int inspect_key_file(PyObject* object, KeyFile& file) {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return -1;
  Ref path_like = Ref::steal(PyObject_GetAttrString(os.get(), "PathLike"));
  if (!path_like) return -1;
  const int is_path = PyObject_IsInstance(object, path_like.get());
  if (is_path <= 0) return is_path;
  file.fspath = Ref::steal(PyOS_FSPath(object));
  if (!file.fspath) return -1;
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(file.fspath.get(), &encoded)) return -1;  // embedded NUL: ValueError
  file.path.assign(PyBytes_AsString(encoded), static_cast<size_t>(PyBytes_Size(encoded)));
  Py_DECREF(encoded);
  file.exists = lstat(file.path.c_str(), &file.st) == 0;
  return 1;
}

// Whether two paths name one file: the same path once every link is resolved
// (os.path.realpath, which needs no file to exist), or one existing inode
// (hard links, or links realpath could not see through).  1, 0, or -1.
int same_file(const KeyFile& a, const KeyFile& b) {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return -1;
  Ref os_path = Ref::steal(PyObject_GetAttrString(os.get(), "path"));
  if (!os_path) return -1;
  Ref realpath = Ref::steal(PyObject_GetAttrString(os_path.get(), "realpath"));
  if (!realpath) return -1;
  Ref real_a = Ref::steal(call(realpath.get(), a.fspath.get()));
  if (!real_a) return -1;
  Ref real_b = Ref::steal(call(realpath.get(), b.fspath.get()));
  if (!real_b) return -1;
  const int equal = equals(real_a.get(), real_b.get());
  if (equal != 0) return equal;
  struct stat sa, sb;
  return stat(a.path.c_str(), &sa) == 0 && stat(b.path.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The refusals, all made before either file is touched.
int refuse_unsafe_targets(const KeyFile& priv, bool priv_is_path, const KeyFile& pub, bool pub_is_path) {
  if (priv_is_path && pub_is_path) {
    const int same = same_file(priv, pub);
    if (same < 0) return -1;
    if (same) {
      ctx().api.raise(PyExc_ValueError, "Private and public key paths name the same file");
      return -1;
    }
  }
  if (priv_is_path && priv.exists) {
    if (S_ISLNK(priv.st.st_mode)) {
      ctx().api.raise(PyExc_ValueError, "Private key path is a symbolic link");
      return -1;
    }
    // Renaming over a device, FIFO or socket would replace the node itself
    // (as root, /dev/null).  A directory is refused by replace_key_file.
    if (!S_ISREG(priv.st.st_mode) && !S_ISDIR(priv.st.st_mode)) {
      ctx().api.raise(PyExc_ValueError, "Private key path is not a regular file");
      return -1;
    }
  }
  // The public key is written through a link (see write_public_key).  A link
  // that another user planted in a sticky directory, at the end of either
  // path or in one of its folders, is refused as the kernel refuses such a
  // link at the end of a path under fs.protected_symlinks.
  for (const auto& [file, is_path] : {std::pair{&priv, priv_is_path}, std::pair{&pub, pub_is_path}}) {
    if (is_path && files::path_has_planted_link(file->path)) {
      errno = EACCES;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file->fspath.get());
      return -1;
    }
  }
  return 0;
}

// Runs `write(bytes, size)` on the PEM bytes of `data` with the interpreter
// released; it returns whether the file now holds them, with errno set when
// not.  0, or -1 with the OSError a plain write raises (errno, the path as
// file name).
template <class Write>
int write_key_bytes(const KeyFile& file, PyObject* data, Write write) {
  const char* bytes = PyBytes_AsString(data);
  if (!bytes) return -1;
  const size_t size = static_cast<size_t>(PyBytes_Size(data));
  bool ok = false;
  int error = 0;
  Py_BEGIN_ALLOW_THREADS
  ok = write(bytes, size);
  error = errno;
  Py_END_ALLOW_THREADS
  if (ok) return 0;
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.fspath.get());
  return -1;
}

// Replaces the file at `file.path` with one holding `data`, created with
// `mode` (less the umask; set exactly when `exact_mode`).
int replace_key_file(const KeyFile& file, PyObject* data, mode_t mode, bool exact_mode) {
  if (file.exists && S_ISDIR(file.st.st_mode)) {
    // What opening a directory for writing says (a rename would say EBUSY
    // or ENOTEMPTY, which tells the user nothing).
    errno = EISDIR;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file.fspath.get());
    return -1;
  }
  return write_key_bytes(file, data, [&](const char* bytes, size_t size) {
    files::NewFile replacement;
    if (!files::open_new_file(file.path, replacement, mode)) return false;
    bool written = !exact_mode || fchmod(replacement.fd, mode) == 0;
    written = written && files::write_all(replacement.fd, bytes, size);
    return files::commit_new_file(replacement, file.path, written);
  });
}

// Writes `data` through the path with an ordinary open (created 0644 less the
// umask, else truncated), as for a link, a device or a FIFO, so that the
// link's file, or whatever the node stands for, receives it.
int write_through(const KeyFile& file, PyObject* data) {
  return write_key_bytes(file, data, [&](const char* bytes, size_t size) {
    const int fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = files::write_all(fd, bytes, size);
    const int error = errno;
    if (close(fd) < 0 && ok) return false;  // errno from close
    errno = error;
    return ok;
  });
}

// The public key file: a missing or regular file is replaced (a directory
// refused); a link, a device or a FIFO is written through.
int write_public_key(const KeyFile& file, PyObject* data) {
  if (file.exists && !S_ISREG(file.st.st_mode) && !S_ISDIR(file.st.st_mode)) return write_through(file, data);
  return replace_key_file(file, data, 0644, false);
}

// def createKeypair(privateKeyPath, publicKeyPath):, and with a passphrase
// (bytes-like) and an iteration count the same with the private key
// encrypted ("ENCRYPTED PRIVATE KEY", PBES2 with PBKDF2-HMAC-SHA256 and
// AES-256-CBC).
PyObject* create_pair(Frame& f, PyObject* private_path, PyObject* public_path, PyObject* passphrase,
                      PyObject* iterations) {
  // from .jwt_es256 import generate_es256_keypair_jwk
  f.at(8);
  BRM_LET(generate, import_name(ctx(), ".jwt_es256", "generate_es256_keypair_jwk"));
  // from .decodekey import jwk_private_key_to_pem, jwk_public_key_to_pem
  f.at(9);
  BRM_LET(private_to_pem, import_name(ctx(), ".decodekey", "jwk_private_key_to_pem"));
  BRM_LET(public_to_pem, import_name(ctx(), ".decodekey", "jwk_public_key_to_pem"));
  // privateJwk, publicJwk = generate_es256_keypair_jwk()
  f.at(11);
  BRM_LET(pair, call(generate.get()));
  PyObject* jwks[2];
  if (ctx().api.unpack(pair.get(), 2, jwks) < 0) return nullptr;
  Ref private_jwk = Ref::steal(jwks[0]), public_jwk = Ref::steal(jwks[1]);
  // privatePem = jwk_private_key_to_pem(privateJwk).encode("ascii")
  f.at(12);
  BRM_LET(plain_text, call(private_to_pem.get(), private_jwk.get()));
  Ref private_text = Ref::borrow(plain_text.get());
  if (passphrase != nullptr) {
    BRM_LET(encrypt, import_name(ctx(), ".decodekey", "pem_private_key_to_encrypted_pem"));
    private_text = Ref::steal(call(encrypt.get(), plain_text.get(), passphrase, iterations));
    if (!private_text) return nullptr;
  }
  BRM_LET(private_pem, PyObject_CallMethod(private_text.get(), "encode", "s", "ascii"));
  // publicPem = jwk_public_key_to_pem(publicJwk).encode("ascii")
  f.at(13);
  BRM_LET(public_text, call(public_to_pem.get(), public_jwk.get()));
  BRM_LET(public_pem, PyObject_CallMethod(public_text.get(), "encode", "s", "ascii"));
  // privateKeyPath.write_bytes(privatePem), replacing the file whole
  f.at(14);
  KeyFile private_file, public_file;
  const int private_is_path = inspect_key_file(private_path, private_file);
  if (private_is_path < 0) return nullptr;
  const int public_is_path = inspect_key_file(public_path, public_file);
  if (public_is_path < 0) return nullptr;
  if (refuse_unsafe_targets(private_file, private_is_path, public_file, public_is_path) < 0) return nullptr;
  if (private_is_path) {
    if (replace_key_file(private_file, private_pem.get(), 0600, true) < 0) return nullptr;
  } else {
    BRM_LET(written, PyObject_CallMethod(private_path, "write_bytes", "O", private_pem.get()));
  }
  // publicKeyPath.write_bytes(publicPem)
  f.at(15);
  if (public_is_path) {
    if (write_public_key(public_file, public_pem.get()) < 0) return nullptr;
  } else {
    BRM_LET(written, PyObject_CallMethod(public_path, "write_bytes", "O", public_pem.get()));
  }
  Py_RETURN_NONE;
}

PyObject* create_keypair(Frame& f, PyObject* const* args) { return create_pair(f, args[0], args[1], nullptr, nullptr); }

PyObject* create_encrypted_keypair(Frame& f, PyObject* const* args) {
  return create_pair(f, args[0], args[1], args[2], args[3]);
}

const Param kArgsParam[] = {{"args", ArgKind::kAny, nullptr}};
const Param kCreateParams[] = {{"privateKeyPath", ArgKind::kAny, nullptr}, {"publicKeyPath", ArgKind::kAny, nullptr}};
const Param kCreateEncryptedParams[] = {{"privateKeyPath", ArgKind::kAny, nullptr},
                                        {"publicKeyPath", ArgKind::kAny, nullptr},
                                        {"passphrase", ArgKind::kAny, nullptr},
                                        {"iterations", ArgKind::kInt, nullptr}};
const FuncSpec kKeygen{"keygen", "keygen", 3, kArgsParam, 1, nullptr, keygen};
const FuncSpec kCreateKeypair{"createKeypair", "createKeypair", 7, kCreateParams, 2, nullptr, create_keypair};
const FuncSpec kCreateEncryptedKeypair{"createEncryptedKeypair", "createEncryptedKeypair", 17, kCreateEncryptedParams,
                                       4, nullptr, create_encrypted_keypair};

int body(Frame& f) {
  // Nothing is imported while the module is initialised.
  if (rt::bind_function(f, kKeygen) < 0) return -1;
  if (rt::bind_function(f, kCreateKeypair) < 0) return -1;
  return rt::bind_function(f, kCreateEncryptedKeypair);
}

}  // namespace
}  // namespace brm::mod

BRM_PACKAGE_MODULE(keygen, ::brm::mod::g_module, nullptr, ::brm::mod::body)
