// Key pairs (`generate_es256_keypair`, `generate_es256_keypair_jwk`): a
// private scalar from `secrets.randbelow` and its public point d*G, as
// integers or as the pair of JWK records (private first).
#include "modules/jwt_es256/jwt_es256.h"

#include "core/ct.h"
#include "core/p256.h"
#include "core/sha256.h"

#include <cstdint>
#include <cstring>

namespace brm::mod::jwt {

namespace {

// `_scalar_mult(d, (_P256_GX, _P256_GY))` would take its native path on the
// module's own base point: every name it and the step that builds its
// arguments look up is the original.
bool base_mult_is_native() {
  return scalar_mult_is_pristine() && original(n.GX, orig.GX) && original(n.GY, orig.GY) &&
         original(n.N, orig.N);
}

// d*G for an exact int d with 1 <= d < n, by the core.  For d = 1 the
// step-by-step loop hands back the base point's own coordinate objects;
// that choice is made by a mask rather than a branch, so nothing here
// depends on d except the core's constant-time multiplication.
int base_mult_native(PyObject* d, Ref& qx, Ref& qy) {
  uint8_t scalar[32];
  if (int_to_be32(d, scalar) < 0) {
    core::secure_wipe(scalar, sizeof scalar);
    return -1;
  }
  uint64_t diff = scalar[31] ^ 1u;
  for (int i = 0; i < 31; ++i) diff |= scalar[i];
  const uint64_t is_one = core::ct_mask_zero(diff);
  uint8_t ox[32], oy[32];
  core::p256_scalar_base_mult(scalar, ox, oy);  // never infinity for 1 <= d < n
  core::secure_wipe(scalar, sizeof scalar);
  Ref rx = Ref::steal(be32_to_int(ox));
  Ref ry = Ref::steal(be32_to_int(oy));
  if (!rx || !ry) return -1;
  auto pick = [is_one](PyObject* base, PyObject* made) {
    return reinterpret_cast<PyObject*>(core::ct_select_u64(is_one, reinterpret_cast<uintptr_t>(base),
                                                            reinterpret_cast<uintptr_t>(made)));
  };
  qx = Ref::borrow(pick(orig.GX, rx.get()));
  qy = Ref::borrow(pick(orig.GY, ry.get()));
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- key pairs

PyObject* generate_es256_keypair(Frame& f, PyObject* const*) {
  const int L = kLineGenerate;
  // while True: d = secrets.randbelow(_P256_N); if 1 <= d < _P256_N: break
  Ref d;
  for (;;) {
    f.at(L + 2);
    BRM_LET(secrets, lookup(n.secrets).release());
    BRM_LET(randbelow, PyObject_GetAttr(secrets.get(), n.randbelow));
    BRM_LET(order, lookup(n.N).release());
    d = Ref::steal(call(randbelow.get(), order.get()));
    if (!d) return nullptr;
    f.at(L + 3);
    const int ok = in_scalar_range(d.get());
    if (ok < 0) return nullptr;
    if (ok) break;
  }
  // qx, qy = _scalar_mult(d, (_P256_GX, _P256_GY))
  f.at(L + 5);
  Ref qx, qy;
  if (PyLong_CheckExact(d.get()) && base_mult_is_native()) {
    if (base_mult_native(d.get(), qx, qy) < 0) return nullptr;
  } else if (base_mult_general(d.get(), qx, qy) < 0) {
    return nullptr;
  }
  // if qx is None or qy is None: raise ValueError("Failed to generate keypair")
  f.at(L + 6);
  if (qx.get() == Py_None || qy.get() == Py_None) {
    f.at(L + 7);
    return value_error("Failed to generate keypair");
  }
  // return d, (qx, qy)
  f.at(L + 8);
  BRM_LET(point, PyTuple_Pack(2, qx.get(), qy.get()));
  return PyTuple_Pack(2, d.get(), point.get());
}

PyObject* generate_es256_keypair_jwk(Frame& f, PyObject* const* args) {
  PyObject* kid = args[0];
  const int L = kLineGenerateJwk;
  // d, (qx, qy) = generate_es256_keypair()
  f.at(L + 1);
  BRM_LET(pair, call_global(n.generate_keypair));
  Ref d, q;
  if (unpack_pair(pair.get(), d, q) < 0) return nullptr;
  Ref qx, qy;
  if (unpack_pair(q.get(), qx, qy) < 0) return nullptr;
  // public = {"kty": "EC", "crv": "P-256", "x": _int_to_b64url_32(qx), "y": _int_to_b64url_32(qy)}
  f.at(L + 2);
  BRM_LET(x_text, call_global(n.int_to_b64url, qx.get()));
  BRM_LET(y_text, call_global(n.int_to_b64url, qy.get()));
  BRM_LET(pub, PyDict_New());
  if (PyDict_SetItem(pub.get(), n.kty, n.EC) < 0 || PyDict_SetItem(pub.get(), n.crv, n.P256_name) < 0 ||
      PyDict_SetItem(pub.get(), n.x, x_text.get()) < 0 || PyDict_SetItem(pub.get(), n.y, y_text.get()) < 0)
    return nullptr;
  // private = dict(public); private["d"] = _int_to_b64url_32(d)
  f.at(L + 8);
  BRM_LET(priv, PyDict_Copy(pub.get()));
  f.at(L + 9);
  {
    BRM_LET(d_text, call_global(n.int_to_b64url, d.get()));
    if (PyDict_SetItem(priv.get(), n.d, d_text.get()) < 0) return nullptr;
  }
  // if kid is not None: public["kid"] = kid; private["kid"] = kid
  f.at(L + 10);
  if (kid != Py_None) {
    f.at(L + 11);
    if (PyDict_SetItem(pub.get(), n.kid, kid) < 0) return nullptr;
    f.at(L + 12);
    if (PyDict_SetItem(priv.get(), n.kid, kid) < 0) return nullptr;
  }
  // return private, public
  f.at(L + 13);
  return PyTuple_Pack(2, priv.get(), pub.get());
}

}  // namespace brm::mod::jwt
