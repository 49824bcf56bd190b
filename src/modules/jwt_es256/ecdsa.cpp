// ECDSA over P-256 with SHA-256 (`_verify_ecdsa_p256_sha256`,
// `_der_ecdsa_signature_to_raw64`, `_sign_ecdsa_p256_sha256`) and the steps
// the engine's other layers share (digests, integers from and to 32 bytes,
// the range test 1 <= v < n).  A raw signature is r then s, 32 big-endian
// bytes each.  Signing takes its nonce from RFC 6979 (nonce.cpp); the native
// path signs in constant time and wipes the scalar and nonce.
#include "modules/jwt_es256/jwt_es256.h"

#include "core/p256.h"
#include "core/sha256.h"

#include <cstring>

namespace brm::mod::jwt {

// ---------------------------------------------------------------- shared steps

// hashlib.sha256(data).digest(), through whatever `hashlib` is now.
PyObject* sha256_digest_general(PyObject* data) {
  BRM_LET(hashlib, lookup(n.hashlib).release());
  BRM_LET(ctor, PyObject_GetAttr(hashlib.get(), n.sha256));
  BRM_LET(h, call(ctor.get(), data));
  return call_method(h.get(), n.digest);
}

// int.from_bytes(data, "big") for a bytes object.
PyObject* int_from_bytes(PyObject* data) {
  char* buf = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(data, &buf, &len) < 0) return nullptr;
  if (len == 0) return PyLong_FromLong(0);
  return PyLong_FromUnsignedNativeBytes(buf, static_cast<size_t>(len), Py_ASNATIVEBYTES_BIG_ENDIAN);
}

// value.to_bytes(32, "big")
PyObject* to_bytes32(PyObject* value) { return call_method(value, n.to_bytes, n.thirty_two, n.big); }

// x, y = _scalar_mult(k, (_P256_GX, _P256_GY)), each name looked up in that
// order; -1 with the error.
int base_mult_general(PyObject* k, Ref& x, Ref& y) {
  Ref mult = lookup(n.scalar_mult);
  if (!mult) return -1;
  Ref gx = lookup(n.GX);
  if (!gx) return -1;
  Ref gy = lookup(n.GY);
  if (!gy) return -1;
  Ref G = Ref::steal(PyTuple_Pack(2, gx.get(), gy.get()));
  if (!G) return -1;
  Ref point = Ref::steal(call(mult.get(), k, G.get()));
  if (!point) return -1;
  return unpack_pair(point.get(), x, y);
}

// `1 <= value < _P256_N` as the interpreter evaluates the chain.
int in_scalar_range(PyObject* value) {
  int ok = compare(n.one, value, Py_LE);
  if (ok <= 0) return ok;
  Ref order = lookup(n.N);
  if (!order) return -1;
  return compare(value, order.get(), Py_LT);
}


// ---------------------------------------------------------------- _verify_ecdsa_p256_sha256

PyObject* verify_ecdsa_with_point(Frame& f, PyObject* message, PyObject* r, PyObject* s, PyObject* qx,
                                  PyObject* qy);

PyObject* verify_ecdsa_general(Frame& f, PyObject* message, PyObject* signature, PyObject* public_key_xy) {
  const int L = kLineVerify;
  // if len(signature) != 64: return False
  f.at(L + 1);
  if (PyBytes_Size(signature) != 64) Py_RETURN_FALSE;
  // r = int.from_bytes(signature[:32], "big"); s = int.from_bytes(signature[32:], "big")
  f.at(L + 3);
  const char* raw = PyBytes_AsString(signature);
  BRM_LET(r, PyLong_FromUnsignedNativeBytes(raw, 32, Py_ASNATIVEBYTES_BIG_ENDIAN));
  f.at(L + 4);
  BRM_LET(s, PyLong_FromUnsignedNativeBytes(raw + 32, 32, Py_ASNATIVEBYTES_BIG_ENDIAN));
  // if not (1 <= r < _P256_N and 1 <= s < _P256_N): return False
  f.at(L + 5);
  int ok = in_scalar_range(r.get());
  if (ok > 0) ok = in_scalar_range(s.get());
  if (ok < 0) return nullptr;
  if (ok == 0) Py_RETURN_FALSE;
  // qx, qy = public_key_xy
  f.at(L + 7);
  Ref qx, qy;
  if (unpack_pair(public_key_xy, qx, qy) < 0) return nullptr;
  return verify_ecdsa_with_point(f, message, r.get(), s.get(), qx.get(), qy.get());
}

// The rest of verification, once the public point is unpacked.
PyObject* verify_ecdsa_with_point(Frame& f, PyObject* message, PyObject* r, PyObject* s, PyObject* qx,
                                  PyObject* qy) {
  const int L = kLineVerify;
  // Q = (qx, qy)
  f.at(L + 8);
  BRM_LET(Q, PyTuple_Pack(2, qx, qy));
  // if not _is_on_curve(Q) or Q == _INF: return False
  f.at(L + 9);
  {
    BRM_LET(on_curve, call_global(n.is_on_curve, Q.get()));
    int good = PyObject_IsTrue(on_curve.get());
    if (good > 0) {
      Ref inf = lookup(n.INF);
      if (!inf) return nullptr;
      const int is_inf = equals(Q.get(), inf.get());
      good = is_inf < 0 ? -1 : !is_inf;
    }
    if (good < 0) return nullptr;
    if (!good) Py_RETURN_FALSE;
  }
  // if _scalar_mult(_P256_N, Q) != _INF: return False
  f.at(L + 11);
  {
    BRM_LET(order, lookup(n.N).release());
    BRM_LET(nq, call_global(n.scalar_mult, order.get(), Q.get()));
    BRM_LET(inf, lookup(n.INF).release());
    const int is_inf = equals(nq.get(), inf.get());
    if (is_inf < 0) return nullptr;
    if (!is_inf) Py_RETURN_FALSE;
  }
  // e = int.from_bytes(hashlib.sha256(message).digest(), "big")
  f.at(L + 13);
  BRM_LET(digest, sha256_digest_general(message));
  BRM_LET(e, int_from_bytes(digest.get()));
  // w = _mod_inv(s, _P256_N)
  f.at(L + 14);
  BRM_LET(order, lookup(n.N).release());
  BRM_LET(w, call_global(n.mod_inv, s, order.get()));
  // u1 = (e * w) % _P256_N; u2 = (r * w) % _P256_N
  f.at(L + 15);
  BRM_LET(ew, PyNumber_Multiply(e.get(), w.get()));
  BRM_LET(u1, PyNumber_Remainder(ew.get(), order.get()));
  f.at(L + 16);
  BRM_LET(rw, PyNumber_Multiply(r, w.get()));
  BRM_LET(u2, PyNumber_Remainder(rw.get(), order.get()));
  // X = _point_add(_scalar_mult(u1, (_P256_GX, _P256_GY)), _scalar_mult(u2, Q)); x, y = X
  f.at(L + 17);
  BRM_LET(point_add_fn, lookup(n.point_add).release());
  BRM_LET(gx, lookup(n.GX).release());
  BRM_LET(gy, lookup(n.GY).release());
  BRM_LET(G, PyTuple_Pack(2, gx.get(), gy.get()));
  BRM_LET(u1G, call_global(n.scalar_mult, u1.get(), G.get()));
  BRM_LET(u2Q, call_global(n.scalar_mult, u2.get(), Q.get()));
  BRM_LET(X, call(point_add_fn.get(), u1G.get(), u2Q.get()));
  f.at(L + 18);
  Ref x, y;
  if (unpack_pair(X.get(), x, y) < 0) return nullptr;
  // if x is None: return False
  f.at(L + 19);
  if (x.get() == Py_None) Py_RETURN_FALSE;
  // return (x % _P256_N) == r
  f.at(L + 21);
  BRM_LET(order2, lookup(n.N).release());
  BRM_LET(xn, PyNumber_Remainder(x.get(), order2.get()));
  return PyObject_RichCompare(xn.get(), r, Py_EQ);
}

bool verify_is_pristine() {
  return original(n.N, orig.N) && original(n.GX, orig.GX) && original(n.GY, orig.GY) &&
         original(n.is_on_curve, orig.is_on_curve) && original(n.B, orig.B) && scalar_mult_is_pristine() &&
         sha256_is_original();
}

PyObject* verify_ecdsa(Frame& f, PyObject* const* args) {
  PyObject *message = args[0], *signature = args[1], *public_key_xy = args[2];
  if (!verify_is_pristine()) return verify_ecdsa_general(f, message, signature, public_key_xy);
  // Length and range of r and s come first: a bad signature never touches the key.
  f.at(kLineVerify + 1);
  if (PyBytes_Size(signature) != 64) Py_RETURN_FALSE;
  const auto* sig = reinterpret_cast<const uint8_t*>(PyBytes_AsString(signature));
  static const uint8_t kZero[32] = {};
  for (int half = 0; half < 2; ++half) {
    if (memcmp(sig + 32 * half, kZero, 32) == 0 || !core::p256_less_than_n_vartime(sig + 32 * half)) Py_RETURN_FALSE;
  }
  f.at(kLineVerify + 7);
  Ref qx, qy;
  if (unpack_pair(public_key_xy, qx, qy) < 0) return nullptr;
  if (!PyLong_CheckExact(qx.get()) || !PyLong_CheckExact(qy.get())) {
    BRM_LET(r, PyLong_FromUnsignedNativeBytes(sig, 32, Py_ASNATIVEBYTES_BIG_ENDIAN));
    BRM_LET(s, PyLong_FromUnsignedNativeBytes(sig + 32, 32, Py_ASNATIVEBYTES_BIG_ENDIAN));
    return verify_ecdsa_with_point(f, message, r.get(), s.get(), qx.get(), qy.get());
  }
  uint8_t bx[32], by[32];
  const int in_field = coords_in_field(qx.get(), qy.get(), bx, by);
  if (in_field < 0) return nullptr;
  if (in_field == 0) Py_RETURN_FALSE;  // off the field, so off the curve
  char* msg = nullptr;
  Py_ssize_t msg_len = 0;
  if (PyBytes_AsStringAndSize(message, &msg, &msg_len) < 0) return nullptr;
  uint8_t digest[32];
  core::sha256(reinterpret_cast<const uint8_t*>(msg), static_cast<size_t>(msg_len), digest);
  // The core checks Q on the curve; on P-256 every such point has order n.
  return PyBool_FromLong(core::ecdsa_p256_verify_vartime(digest, sig, bx, by));
}

// ---------------------------------------------------------------- _der_ecdsa_signature_to_raw64

PyObject* der_to_raw(Frame& f, PyObject* const* args) {
  const int L = kLineDer;
  char* buf = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(args[0], &buf, &size) < 0) return nullptr;
  const auto* sig = reinterpret_cast<const uint8_t*>(buf);
  const size_t len = static_cast<size_t>(size);
  // 1. A SEQUENCE of at least 8 bytes.
  f.at(L + 2);
  if (len < 8 || sig[0] != 0x30) return value_error("Not a DER ECDSA signature");
  // 2-3. Its length, short or long form (at most two length bytes).
  size_t i = 1;
  size_t seq_len = sig[i++];
  if (seq_len & 0x80) {
    const size_t m = seq_len & 0x7F;
    f.at(L + 7);
    if (m == 0 || m > 2) return value_error("Invalid DER length");
    f.at(L + 9);
    if (i + m > len) return value_error("Invalid DER length");
    seq_len = 0;
    for (size_t j = 0; j < m; ++j) seq_len = (seq_len << 8) | sig[i + j];
    i += m;
  }
  // 4. The SEQUENCE ends exactly at the end of the input.
  f.at(L + 13);
  if (i + seq_len != len) return value_error("Invalid DER sequence length");
  // 5-9. INTEGER r; its length is one byte, read as a plain count.
  f.at(L + 15);
  if (i >= len || sig[i] != 0x02) return value_error("Invalid DER INTEGER r");
  ++i;
  f.at(L + 18);
  if (i >= len) return value_error("Invalid DER INTEGER r length");
  const size_t r_len = sig[i++];
  f.at(L + 21);
  if (r_len == 0 || i + r_len > len) return value_error("Invalid DER INTEGER r");
  const uint8_t* r = sig + i;
  i += r_len;
  // 10-14. INTEGER s, which must end exactly at the end of the input.
  f.at(L + 25);
  if (i >= len || sig[i] != 0x02) return value_error("Invalid DER INTEGER s");
  ++i;
  f.at(L + 28);
  if (i >= len) return value_error("Invalid DER INTEGER s length");
  const size_t s_len = sig[i++];
  f.at(L + 31);
  if (s_len == 0 || i + s_len != len) return value_error("Invalid DER INTEGER s");
  const uint8_t* s = sig + i;
  // 15-17. Drop leading zero bytes, then left-pad each to 32 bytes.
  size_t rl = r_len, sl = s_len;
  while (rl > 1 && r[0] == 0) ++r, --rl;
  while (sl > 1 && s[0] == 0) ++s, --sl;
  f.at(L + 37);
  if (rl > 32 || sl > 32) return value_error("ECDSA integer too large for P-256");
  uint8_t raw[64] = {};
  memcpy(raw + 32 - rl, r, rl);
  memcpy(raw + 64 - sl, s, sl);
  f.at(L + 39);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(raw), 64);
}

// ---------------------------------------------------------------- _sign_ecdsa_p256_sha256

PyObject* sign_ecdsa_general(Frame& f, PyObject* message, PyObject* d, PyObject* deterministic) {
  const int L = kLineSign;
  // if not (1 <= private_key_d < _P256_N): raise ValueError("Invalid private key")
  f.at(L + 1);
  const int ok = in_scalar_range(d);
  if (ok < 0) return nullptr;
  if (!ok) {
    f.at(L + 2);
    return value_error("Invalid private key");
  }
  // e = int.from_bytes(hashlib.sha256(message).digest(), "big")
  f.at(L + 3);
  BRM_LET(digest, sha256_digest_general(message));
  BRM_LET(e, int_from_bytes(digest.get()));
  // k = _rfc6979_k_p256_sha256(private_key_d, hashlib.sha256(message).digest()) if deterministic else None
  f.at(L + 4);
  const int det = PyObject_IsTrue(deterministic);
  if (det < 0) return nullptr;
  Ref k;
  if (det) {
    BRM_LET(fn, lookup(n.rfc6979).release());
    BRM_LET(digest2, sha256_digest_general(message));
    k = Ref::steal(call(fn.get(), d, digest2.get()));
    if (!k) return nullptr;
  } else {
    k = Ref::borrow(Py_None);
  }
  // if k is None: raise ValueError("Non-deterministic signing is not supported")
  f.at(L + 5);
  if (k.get() == Py_None) {
    f.at(L + 6);
    return value_error("Non-deterministic signing is not supported");
  }
  // x, y = _scalar_mult(k, (_P256_GX, _P256_GY))
  f.at(L + 7);
  Ref x, y;
  if (base_mult_general(k.get(), x, y) < 0) return nullptr;
  f.at(L + 8);
  if (x.get() == Py_None) {
    f.at(L + 9);
    return value_error("Failed to generate signature point");
  }
  // r = x % _P256_N
  f.at(L + 10);
  BRM_LET(order, lookup(n.N).release());
  BRM_LET(r, PyNumber_Remainder(x.get(), order.get()));
  f.at(L + 11);
  {
    const int zero = equals(r.get(), n.zero);
    if (zero < 0) return nullptr;
    if (zero) {
      f.at(L + 12);
      return value_error("Invalid signature nonce (r == 0)");
    }
  }
  // s = (_mod_inv(k, _P256_N) * (e + r * private_key_d)) % _P256_N
  f.at(L + 13);
  BRM_LET(inv_fn, lookup(n.mod_inv).release());
  BRM_LET(order2, lookup(n.N).release());
  BRM_LET(kinv, call(inv_fn.get(), k.get(), order2.get()));
  BRM_LET(rd, PyNumber_Multiply(r.get(), d));
  BRM_LET(sum, PyNumber_Add(e.get(), rd.get()));
  BRM_LET(prod, PyNumber_Multiply(kinv.get(), sum.get()));
  BRM_LET(order3, lookup(n.N).release());
  Ref s = Ref::steal(PyNumber_Remainder(prod.get(), order3.get()));
  if (!s) return nullptr;
  f.at(L + 14);
  {
    const int zero = equals(s.get(), n.zero);
    if (zero < 0) return nullptr;
    if (zero) {
      f.at(L + 15);
      return value_error("Invalid signature nonce (s == 0)");
    }
  }
  // if s > _P256_N // 2: s = _P256_N - s
  f.at(L + 16);
  {
    BRM_LET(order4, lookup(n.N).release());
    BRM_LET(half, PyNumber_FloorDivide(order4.get(), n.two));
    const int high = compare(s.get(), half.get(), Py_GT);
    if (high < 0) return nullptr;
    if (high) {
      f.at(L + 17);
      BRM_LET(order5, lookup(n.N).release());
      s = Ref::steal(PyNumber_Subtract(order5.get(), s.get()));
      if (!s) return nullptr;
    }
  }
  // return r.to_bytes(32, "big") + s.to_bytes(32, "big")
  f.at(L + 18);
  BRM_LET(rb, to_bytes32(r.get()));
  BRM_LET(sb, to_bytes32(s.get()));
  return PyNumber_Add(rb.get(), sb.get());
}

bool sign_is_pristine() {
  // rfc6979_is_pristine() without testing `_P256_N` and `hashlib` twice.
  return original(n.N, orig.N) && sha256_is_original() && original(n.rfc6979, orig.rfc6979) &&
         original(n.hmac, orig.hmac) && attr_is_original(orig.hmac, n.new_, orig.hmac_new) &&
         scalar_mult_is_pristine() && original(n.GX, orig.GX) && original(n.GY, orig.GY);
}

PyObject* sign_ecdsa(Frame& f, PyObject* const* args) {
  PyObject *message = args[0], *d = args[1], *deterministic = args[2];
  if (!sign_is_pristine()) return sign_ecdsa_general(f, message, d, deterministic);
  f.at(kLineSign + 1);
  const int ok = in_scalar_range(d);
  if (ok < 0) return nullptr;
  if (!ok) {
    f.at(kLineSign + 2);
    return value_error("Invalid private key");
  }
  char* msg = nullptr;
  Py_ssize_t msg_len = 0;
  if (PyBytes_AsStringAndSize(message, &msg, &msg_len) < 0) return nullptr;
  f.at(kLineSign + 4);
  const int det = PyObject_IsTrue(deterministic);
  if (det < 0) return nullptr;
  if (!det) {
    f.at(kLineSign + 6);
    return value_error("Non-deterministic signing is not supported");
  }
  uint8_t d32[32], digest[32], k[32], sig[64];
  if (int_to_be32(d, d32) < 0) return nullptr;  // 1 <= d < n: always fits
  core::sha256(reinterpret_cast<const uint8_t*>(msg), static_cast<size_t>(msg_len), digest);
  core::rfc6979_nonce_p256_sha256(d32, digest, sizeof digest, k);
  const core::Status status = core::ecdsa_p256_sign(d32, digest, k, sig);
  core::secure_wipe(d32, sizeof d32);
  core::secure_wipe(k, sizeof k);
  switch (status) {
    case core::Status::kOk:
      return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sig), 64);
    case core::Status::kInfinity:
      f.at(kLineSign + 9);
      return value_error("Failed to generate signature point");
    case core::Status::kRZero:
      f.at(kLineSign + 12);
      return value_error("Invalid signature nonce (r == 0)");
    default:
      f.at(kLineSign + 15);
      return value_error("Invalid signature nonce (s == 0)");
  }
}

}  // namespace brm::mod::jwt
