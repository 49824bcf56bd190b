// brelmorpro.main: the `Plugin` class through which the host drives the
// package: command-line registration, build hooks and the runtime verifier
// template.
#include "modules/common.h"
#include "modules/trusted_keys.h"

#include <string>

namespace brm::mod {
namespace {

rt::ModuleContext g_module = BRM_PACKAGE_CONTEXT(main);
rt::ModuleContext& ctx() { return g_module; }

// Sets `obj.<name> = value` (value borrowed).
int set_attr(PyObject* obj, const char* name, PyObject* value) { return PyObject_SetAttrString(obj, name, value); }

// parser.add_argument(name, type=<type>[, required=True], help=<help>)
PyObject* add_argument(PyObject* parser, const char* name, PyObject* type, bool required, const char* help) {
  BRM_LET(method, PyObject_GetAttrString(parser, "add_argument"));
  BRM_LET(arg_name, PyUnicode_FromString(name));
  BRM_LET(help_text, PyUnicode_FromString(help));
  if (required) {
    BRM_LET(kwnames, Py_BuildValue("(sss)", "type", "required", "help"));
    PyObject* argv[] = {nullptr, arg_name.get(), type, Py_True, help_text.get()};
    return PyObject_Vectorcall(method.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
  }
  BRM_LET(kwnames, Py_BuildValue("(ss)", "type", "help"));
  PyObject* argv[] = {nullptr, arg_name.get(), type, help_text.get()};
  return PyObject_Vectorcall(method.get(), argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
}

// subParsers.add_parser(name, help=<help>)
PyObject* add_parser(PyObject* sub_parsers, const char* name, const char* help) {
  BRM_LET(method, PyObject_GetAttrString(sub_parsers, "add_parser"));
  BRM_LET(parser_name, PyUnicode_FromString(name));
  BRM_LET(help_text, PyUnicode_FromString(help));
  return call_kw1(method.get(), "help", help_text.get(), parser_name.get());
}

// parser.set_defaults(func=handler)
PyObject* set_func(PyObject* parser, PyObject* handler) {
  BRM_LET(method, PyObject_GetAttrString(parser, "set_defaults"));
  return call_kw1(method.get(), "func", handler);
}

PyObject* path_type() {
  BRM_LET(pathlib, lookup_name(ctx(), "pathlib"));
  return PyObject_GetAttrString(pathlib.get(), "Path");
}

// ---------------------------------------------------------------- Plugin

// def __init__(self, pluginManager):
PyObject* plugin_init(Frame& f, PyObject* const* args) {
  f.at(13);
  if (set_attr(args[0], "pluginManager", args[1]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// def extendSubParsers(self, subParsers):
PyObject* extend_sub_parsers(Frame& f, PyObject* const* args) {
  PyObject* sub_parsers = args[1];
  // The "keygen" command.
  f.at(16);
  BRM_LET(genkey_parser, add_parser(sub_parsers, "keygen", "Generate a new keypair (Pro)"));
  f.at(17);
  {
    BRM_LET(type, path_type());
    BRM_LET(added, add_argument(genkey_parser.get(), "--private", type.get(), false, "Private key file"));
  }
  f.at(18);
  {
    BRM_LET(type, path_type());
    BRM_LET(added, add_argument(genkey_parser.get(), "--public", type.get(), false, "Public key file"));
  }
  f.at(19);
  BRM_LET(keygen, import_name(ctx(), ".keygen", "keygen"));
  f.at(20);
  {
    BRM_LET(bound, set_func(genkey_parser.get(), keygen.get()));
  }
  // The "sign" command.
  f.at(22);
  BRM_LET(sign_parser, add_parser(sub_parsers, "sign", "Sign a JWT (Pro)"));
  f.at(23);
  {
    BRM_LET(type, lookup_name(ctx(), "int"));
    BRM_LET(added, add_argument(sign_parser.get(), "--expires", type.get(), false, "Token expiration time in seconds"));
  }
  f.at(24);
  {
    BRM_LET(type, path_type());
    BRM_LET(added, add_argument(sign_parser.get(), "--private", type.get(), true, "Private key file"));
  }
  f.at(25);
  {
    BRM_LET(type, lookup_name(ctx(), "str"));
    BRM_LET(added, add_argument(sign_parser.get(), "payload", type.get(), false, "JWT payload"));
  }
  f.at(26);
  {
    BRM_LET(type, path_type());
    BRM_LET(added, add_argument(sign_parser.get(), "jwt", type.get(), false, "JWT file"));
  }
  f.at(27);
  BRM_LET(sign_jwt, import_name(ctx(), ".sign", "signJwt"));
  f.at(28);
  {
    BRM_LET(bound, set_func(sign_parser.get(), sign_jwt.get()));
  }
  // The "show" command.
  f.at(30);
  BRM_LET(show_parser, add_parser(sub_parsers, "show", "Show information about a JWT (Pro)"));
  f.at(31);
  {
    BRM_LET(type, path_type());
    BRM_LET(added, add_argument(show_parser.get(), "--public", type.get(), false, "Public Key file"));
  }
  f.at(32);
  {
    BRM_LET(type, path_type());
    BRM_LET(added, add_argument(show_parser.get(), "jwt", type.get(), false, "JWT token"));
  }
  f.at(33);
  BRM_LET(show_jwt, import_name(ctx(), ".license", "showJwt"));
  f.at(34);
  {
    BRM_LET(bound, set_func(show_parser.get(), show_jwt.get()));
  }
  Py_RETURN_NONE;
}

// def extendBuildParser(self, buildParser):
PyObject* extend_build_parser(Frame& f, PyObject* const* args) {
  f.at(37);
  BRM_LET(type, path_type());
  BRM_LET(added, add_argument(args[1], "--public", type.get(), false,
                              "PEM public key for runtime JWT verification API (Pro)"));
  Py_RETURN_NONE;
}

// Key protection.  The verifier embedded in a built program must trust
// exactly the configured points, so they are not written as plain numbers:
// the 64 bytes qx || qy of each key, one after the other, are XORed with a
// fresh random mask on every build (two builds of the same key give
// different source), and a SHA-256 tag binds mask, masked block and points
// together.  The generated code recovers the point
// and recomputes the tag; any altered byte of the material makes every
// signature check fail.  This deters casual patching of the key in the
// generated source or binary; it does not stop anyone who can patch the
// check itself.
constexpr char kKeyTagDomain[] = "brelmorpro runtime key v1";

// The text that salts every machine code of the build: "--machine-salt"
// when the host's build command has it and it was given, else the
// thumbprint of the first trusted key (empty without a key).
PyObject* machine_salt(PyObject* args, const uint8_t* first_point) {
  PyObject* given = nullptr;
  if (PyObject_GetOptionalAttrString(args, "machine_salt", &given) < 0) return nullptr;
  Ref salt = Ref::steal(given);
  if (salt && salt.get() != Py_None) {
    if (!PyUnicode_Check(salt.get())) {
      PyErr_SetString(PyExc_TypeError, "--machine-salt must be a text");
      return nullptr;
    }
    return PyUnicode_AsUTF8String(salt.get());
  }
  const std::string print = first_point ? keys::thumbprint(first_point) : std::string();
  return PyBytes_FromStringAndSize(print.data(), static_cast<Py_ssize_t>(print.size()));
}

// The trusted points (qx || qy each) of a build given several keys or key
// files (the host's "--public" repeated, a list): stores the key
// identifiers on `self` when the ring selects keys by "kid".
PyObject* key_ring_points(PyObject* self, PyObject* public_arg) {
  keys::KeyRing ring;
  if (keys::read_key_ring(ctx(), public_arg, ring) < 0) return nullptr;
  std::string points;
  BRM_LET(ids, PyTuple_New(static_cast<Py_ssize_t>(ring.keys.size())));
  for (size_t i = 0; i < ring.keys.size(); ++i) {
    points.append(reinterpret_cast<const char*>(ring.keys[i].point), 64);
    PyTuple_SetItem(ids.get(), static_cast<Py_ssize_t>(i), Py_NewRef(ring.keys[i].kid.get()));
  }
  if (ring.select_by_kid && set_attr(self, "_proKeyIds", ids.get()) < 0) return nullptr;
  return PyBytes_FromStringAndSize(points.data(), static_cast<Py_ssize_t>(points.size()));
}

// The point of the classic build's one PEM public key, as 64 bytes.
PyObject* classic_point(Frame& f, PyObject* args) {
  f.at(44);
  BRM_LET(pem_to_der, import_name(ctx(), ".decodekey", "pem_public_key_to_der"));
  BRM_LET(der_to_jwk, import_name(ctx(), ".decodekey", "der_spki_ec_to_jwk"));
  f.at(45);
  BRM_LET(xy_from_jwk, import_name(ctx(), ".jwt_es256", "public_key_xy_from_jwk"));
  // pem = args.public.read_text()
  f.at(46);
  BRM_LET(key_path, PyObject_GetAttrString(args, "public"));
  BRM_LET(pem, PyObject_CallMethod(key_path.get(), "read_text", nullptr));
  // jwk = der_spki_ec_to_jwk(pem_public_key_to_der(pem))
  f.at(47);
  BRM_LET(der, call(pem_to_der.get(), pem.get()));
  BRM_LET(jwk, call(der_to_jwk.get(), der.get()));
  // qx, qy = public_key_xy_from_jwk(jwk)
  f.at(48);
  BRM_LET(xy, call(xy_from_jwk.get(), jwk.get()));
  PyObject* q[2];
  if (ctx().api.unpack(xy.get(), 2, q) < 0) return nullptr;
  Ref qx = Ref::steal(q[0]), qy = Ref::steal(q[1]);
  // point = qx.to_bytes(32, "big") + qy.to_bytes(32, "big")
  f.at(49);
  BRM_LET(x_bytes, PyObject_CallMethod(qx.get(), "to_bytes", "is", 32, "big"));
  BRM_LET(y_bytes, PyObject_CallMethod(qy.get(), "to_bytes", "is", 32, "big"));
  return PyNumber_Add(x_bytes.get(), y_bytes.get());
}

// def extendBuild(self, args):
PyObject* extend_build(Frame& f, PyObject* const* argv) {
  PyObject *self = argv[0], *args = argv[1];
  f.at(40);
  if (set_attr(self, "withRuntimeJwt", Py_True) < 0) return nullptr;
  f.at(41);
  if (set_attr(self, "withStringCompression", Py_True) < 0) return nullptr;
  f.at(42);
  if (set_attr(self, "_proKeyBlock", Py_None) < 0) return nullptr;
  if (set_attr(self, "_proKeyIds", Py_None) < 0) return nullptr;
  // if args.public:
  f.at(43);
  BRM_LET(public_path, PyObject_GetAttrString(args, "public"));
  const int with_key = PyObject_IsTrue(public_path.get());
  if (with_key < 0) return nullptr;
  if (!with_key) {
    BRM_LET(salt, machine_salt(args, nullptr));
    if (set_attr(self, "_proMachineSalt", salt.get()) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  // One key file (the classic build), or several (a key ring).
  const bool several = PyList_Check(public_path.get()) || PyTuple_Check(public_path.get());
  BRM_LET(point, several ? key_ring_points(self, public_path.get()) : classic_point(f, args));
  if (!PyBytes_Check(point.get()) || PyBytes_Size(point.get()) % 64 != 0 || PyBytes_Size(point.get()) == 0) {
    PyErr_SetString(PyExc_ValueError, "the public key gave no point");
    return nullptr;
  }
  const Py_ssize_t size = PyBytes_Size(point.get());
  {
    BRM_LET(salt, machine_salt(args, reinterpret_cast<const uint8_t*>(PyBytes_AsString(point.get()))));
    if (set_attr(self, "_proMachineSalt", salt.get()) < 0) return nullptr;
  }
  // mask = secrets.token_bytes(len(point))
  f.at(50);
  BRM_LET(secrets, PyImport_ImportModule("secrets"));
  BRM_LET(mask, PyObject_CallMethod(secrets.get(), "token_bytes", "n", size));
  if (!PyBytes_Check(mask.get()) || PyBytes_Size(mask.get()) != size) {
    PyErr_SetString(PyExc_ValueError, "secrets.token_bytes gave too few bytes");
    return nullptr;
  }
  f.at(51);
  if (set_attr(self, "_proKeyMask", mask.get()) < 0) return nullptr;
  // block = point XOR mask
  f.at(52);
  std::string block(static_cast<size_t>(size), '\0');
  const char* p = PyBytes_AsString(point.get());
  const char* m = PyBytes_AsString(mask.get());
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(p[i] ^ m[i]);
  BRM_LET(block_bytes, PyBytes_FromStringAndSize(block.data(), size));
  // tag = hashlib.sha256(domain + mask + block + point).digest()
  f.at(53);
  BRM_LET(hashlib, lookup_name(ctx(), "hashlib"));
  BRM_LET(tag_input, PyBytes_FromFormat("%s%c", kKeyTagDomain, 0));
  for (PyObject* part : {mask.get(), block_bytes.get(), point.get()}) {
    PyObject* joined = tag_input.release();
    PyBytes_Concat(&joined, part);
    tag_input = Ref::steal(joined);
    if (!tag_input) return nullptr;
  }
  BRM_LET(hasher, PyObject_CallMethod(hashlib.get(), "sha256", "O", tag_input.get()));
  BRM_LET(tag, PyObject_CallMethod(hasher.get(), "digest", nullptr));
  if (set_attr(self, "_proKeyTag", tag.get()) < 0) return nullptr;
  // The key block last: its presence switches the verifier on.
  f.at(54);
  if (set_attr(self, "_proKeyBlock", block_bytes.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

// def extendCompiler(self, compiler):
PyObject* extend_compiler(Frame& f, PyObject* const* args) {
  // if not self.withStringCompression: return
  f.at(57);
  BRM_LET(enabled, PyObject_GetAttrString(args[0], "withStringCompression"));
  const int on = PyObject_IsTrue(enabled.get());
  if (on < 0) return nullptr;
  if (!on) Py_RETURN_NONE;
  // compiler.define_macro("CYTHON_COMPRESS_STRINGS", 90)
  f.at(59);
  BRM_LET(defined, PyObject_CallMethod(args[1], "define_macro", "si", "CYTHON_COMPRESS_STRINGS", 90));
  Py_RETURN_NONE;
}

// Key material for the template: what extendBuild stored, and for a build
// without a key (where the material may never have been made) empty bytes,
// so the substituted source always compiles; the missing key block then
// makes its verifier reject every signature.
PyObject* key_material(PyObject* self, const char* name) {
  PyObject* value = nullptr;
  if (PyObject_GetOptionalAttrString(self, name, &value) < 0) return nullptr;
  if (value == nullptr || value == Py_None) {
    Py_XDECREF(value);
    return PyBytes_FromStringAndSize("", 0);
  }
  return value;
}

// def extendTemplate(self):
PyObject* extend_template(Frame& f, PyObject* const* args) {
  PyObject* self = args[0];
  // from Cython.Tempita import Template
  f.at(62);
  BRM_LET(template_type, import_name(ctx(), "Cython.Tempita", "Template"));
  // from .protemplate import proBootstrapPxdTemplate, proBootstrapTemplate
  f.at(63);
  BRM_LET(pxd_text, import_name(ctx(), ".protemplate", "proBootstrapPxdTemplate"));
  BRM_LET(code_template, import_name(ctx(), ".protemplate", "proBootstrapTemplate"));
  // templateObj = Template(proBootstrapTemplate)
  f.at(64);
  BRM_LET(template_obj, call(template_type.get(), code_template.get()));
  // code = templateObj.substitute(proKeyMask=..., proKeyTag=..., proKeyBlock=...)
  f.at(65);
  BRM_LET(mask, key_material(self, "_proKeyMask"));
  BRM_LET(tag, key_material(self, "_proKeyTag"));
  PyObject* block_raw = nullptr;
  if (PyObject_GetOptionalAttrString(self, "_proKeyBlock", &block_raw) < 0) return nullptr;
  Ref block = Ref::steal(block_raw ? block_raw : Py_NewRef(Py_None));
  // The key identifiers of a key ring, as the source text of a tuple of
  // texts ("None" for the classic single key), and the machine salt.
  PyObject* ids_raw = nullptr;
  if (PyObject_GetOptionalAttrString(self, "_proKeyIds", &ids_raw) < 0) return nullptr;
  Ref ids = Ref::steal(ids_raw ? ids_raw : Py_NewRef(Py_None));
  BRM_LET(ids_text, PyObject_Repr(ids.get()));
  BRM_LET(salt, key_material(self, "_proMachineSalt"));
  BRM_LET(substitute, PyObject_GetAttrString(template_obj.get(), "substitute"));
  BRM_LET(kwnames, Py_BuildValue("(sssss)", "proKeyMask", "proKeyTag", "proKeyBlock", "proKeyIds", "proMachineSalt"));
  PyObject* sub_args[] = {nullptr, mask.get(), tag.get(), block.get(), ids_text.get(), salt.get()};
  BRM_LET(code, PyObject_Vectorcall(substitute.get(), sub_args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
  // return {"pxd": {"pro": ...}, "code": {"pro": code}, "exports": {}, "features": {"jwt_verify": True}}
  f.at(66);
  return Py_BuildValue("{s:{s:O},s:{s:O},s:{},s:{s:O}}", "pxd", "pro", pxd_text.get(), "code", "pro", code.get(),
                       "exports", "features", "jwt_verify", Py_True);
}

// def getCompileArgs(self): return []
PyObject* get_compile_args(Frame& f, PyObject* const*) {
  f.at(69);
  return PyList_New(0);
}

// def getLinkerArgs(self, exeName, libraryPath): return {}
PyObject* get_linker_args(Frame& f, PyObject* const*) {
  f.at(72);
  return PyDict_New();
}

const Param kSelf[] = {{"self", ArgKind::kAny, nullptr}};
const Param kInitParams[] = {{"self", ArgKind::kAny, nullptr}, {"pluginManager", ArgKind::kAny, nullptr}};
const Param kSubParsersParams[] = {{"self", ArgKind::kAny, nullptr}, {"subParsers", ArgKind::kAny, nullptr}};
const Param kBuildParserParams[] = {{"self", ArgKind::kAny, nullptr}, {"buildParser", ArgKind::kAny, nullptr}};
const Param kArgsParams[] = {{"self", ArgKind::kAny, nullptr}, {"args", ArgKind::kAny, nullptr}};
const Param kCompilerParams[] = {{"self", ArgKind::kAny, nullptr}, {"compiler", ArgKind::kAny, nullptr}};
const Param kLinkerParams[] = {{"self", ArgKind::kAny, nullptr},
                               {"exeName", ArgKind::kAny, nullptr},
                               {"libraryPath", ArgKind::kAny, nullptr}};

// The methods of Plugin, in class order.
const FuncSpec kMethods[] = {
    {"__init__", "Plugin.__init__", 12, kInitParams, 2, nullptr, plugin_init},
    {"extendSubParsers", "Plugin.extendSubParsers", 15, kSubParsersParams, 2, nullptr, extend_sub_parsers},
    {"extendBuildParser", "Plugin.extendBuildParser", 36, kBuildParserParams, 2, nullptr, extend_build_parser},
    {"extendBuild", "Plugin.extendBuild", 39, kArgsParams, 2, nullptr, extend_build},
    {"extendCompiler", "Plugin.extendCompiler", 56, kCompilerParams, 2, nullptr, extend_compiler},
    {"extendTemplate", "Plugin.extendTemplate", 61, kSelf, 1, nullptr, extend_template},
    {"getCompileArgs", "Plugin.getCompileArgs", 68, kSelf, 1, nullptr, get_compile_args},
    {"getLinkerArgs", "Plugin.getLinkerArgs", 71, kLinkerParams, 3, nullptr, get_linker_args},
};

int body(Frame& f) {
  // import json, logging, os, pathlib, sys, hashlib
  if (rt::bind_imports(f, 1, {"json", "logging", "os", "pathlib", "sys", "hashlib"}) < 0) return -1;
  // logger = logging.getLogger(__file__)
  f.at(8);
  if (rt::bind_logger(f) < 0) return -1;
  // class Plugin: (a plain class; its methods are the package's function objects)
  f.at(11);
  Ref ns = Ref::steal(Py_BuildValue("{s:s,s:s}", "__module__", ctx().qualified_name, "__qualname__", "Plugin"));
  if (!ns) return -1;
  for (const FuncSpec& spec : kMethods) {
    f.at(spec.def_line);
    Ref method = Ref::steal(ctx().api.make_function(&spec, &ctx(), nullptr));
    if (!method || PyDict_SetItemString(ns.get(), spec.name, method.get()) < 0) return -1;
  }
  f.at(11);
  return rt::bind(f, "Plugin",
                  PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()O", "Plugin", ns.get()));
}

}  // namespace
}  // namespace brm::mod

BRM_PACKAGE_MODULE(main, ::brm::mod::g_module, nullptr, ::brm::mod::body)
