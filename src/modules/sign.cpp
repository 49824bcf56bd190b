// brelmorpro.sign: the "sign" command, which issues an ES256 token from a JSON
// payload (inline or in a file) and a private key file.
#include "modules/common.h"
#include "runtime/module.h"

namespace brm::mod {
namespace {

using rt::ArgKind;
using rt::FuncSpec;
using rt::Param;

rt::ModuleContext& ctx();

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
  // args.jwt.write_text(jwt)
  f.at(26);
  {
    BRM_LET(out_path, PyObject_GetAttrString(args, "jwt"));
    BRM_LET(written, PyObject_CallMethod(out_path.get(), "write_text", "O", jwt.get()));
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
  int line = 0;
  for (const char* name : {"pathlib", "json", "time", "logging"}) {
    f.at(++line);
    if (rt::bind_import(f, name) < 0) return -1;
  }
  // logger = logging.getLogger(__file__)
  f.at(++line);
  {
    Ref logging = Ref::steal(lookup_name(ctx(), "logging"));
    Ref file = Ref::steal(lookup_name(ctx(), "__file__"));
    if (!logging || !file) return -1;
    if (rt::bind(f, "logger", PyObject_CallMethod(logging.get(), "getLogger", "O", file.get())) < 0) return -1;
  }
  if (rt::bind_function(f, kSignJwt) < 0) return -1;
  return rt::bind_function(f, kSign);
}

rt::ModuleDesc g_desc = {
    {"sign", "brelmorpro.sign", "brelmorpro/sign.py", nullptr, nullptr, {}},
    true,
    nullptr,
    body,
};

rt::ModuleContext& ctx() { return g_desc.ctx; }

}  // namespace
}  // namespace brm::mod

BRM_DEFINE_MODULE(sign, ::brm::mod::g_desc)
