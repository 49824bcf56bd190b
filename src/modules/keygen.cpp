// brelmorpro.keygen: the "keygen" command, which writes a fresh ES256 key
// pair as two PEM files.
#include "modules/common.h"

#include <fcntl.h>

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

// The private key file is made readable by its owner only before the key is
// written into it, whatever the process's umask: created with mode 0600, or
// changed to 0600 if it exists.  Objects that are not file-system paths are
// left to their own `write_bytes`.
int restrict_private_file(PyObject* path) {
  Ref os = Ref::steal(PyImport_ImportModule("os"));
  if (!os) return -1;
  Ref path_like = Ref::steal(PyObject_GetAttrString(os.get(), "PathLike"));
  if (!path_like) return -1;
  const int is_path = PyObject_IsInstance(path, path_like.get());
  if (is_path <= 0) return is_path;
  Ref fd = Ref::steal(PyObject_CallMethod(os.get(), "open", "(Oii)", path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return -1;
  Ref changed = Ref::steal(PyObject_CallMethod(os.get(), "fchmod", "(Oi)", fd.get(), 0600));
  Ref closed = Ref::steal(PyObject_CallMethod(os.get(), "close", "(O)", fd.get()));
  return changed && closed ? 0 : -1;
}

// def createKeypair(privateKeyPath, publicKeyPath):
PyObject* create_keypair(Frame& f, PyObject* const* args) {
  PyObject *private_path = args[0], *public_path = args[1];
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
  BRM_LET(private_text, call(private_to_pem.get(), private_jwk.get()));
  BRM_LET(private_pem, PyObject_CallMethod(private_text.get(), "encode", "s", "ascii"));
  // publicPem = jwk_public_key_to_pem(publicJwk).encode("ascii")
  f.at(13);
  BRM_LET(public_text, call(public_to_pem.get(), public_jwk.get()));
  BRM_LET(public_pem, PyObject_CallMethod(public_text.get(), "encode", "s", "ascii"));
  // privateKeyPath.write_bytes(privatePem), into a file only its owner can read
  f.at(14);
  if (restrict_private_file(private_path) < 0) return nullptr;
  {
    BRM_LET(written, PyObject_CallMethod(private_path, "write_bytes", "O", private_pem.get()));
  }
  // publicKeyPath.write_bytes(publicPem)
  f.at(15);
  {
    BRM_LET(written, PyObject_CallMethod(public_path, "write_bytes", "O", public_pem.get()));
  }
  Py_RETURN_NONE;
}

const Param kArgsParam[] = {{"args", ArgKind::kAny, nullptr}};
const Param kCreateParams[] = {{"privateKeyPath", ArgKind::kAny, nullptr}, {"publicKeyPath", ArgKind::kAny, nullptr}};
const FuncSpec kKeygen{"keygen", "keygen", 3, kArgsParam, 1, nullptr, keygen};
const FuncSpec kCreateKeypair{"createKeypair", "createKeypair", 7, kCreateParams, 2, nullptr, create_keypair};

int body(Frame& f) {
  // Nothing is imported while the module is initialised.
  if (rt::bind_function(f, kKeygen) < 0) return -1;
  return rt::bind_function(f, kCreateKeypair);
}

}  // namespace
}  // namespace brm::mod

BRM_PACKAGE_MODULE(keygen, ::brm::mod::g_module, nullptr, ::brm::mod::body)
