// Deterministic nonces after RFC 6979 section 3.2 with HMAC-SHA-256
// (`_rfc6979_k_p256_sha256`).  The native path runs the core's constant-time
// generator; the general path the HMAC steps through `hmac` and `hashlib`.
#include "modules/jwt_es256/jwt_es256.h"

#include "core/p256.h"
#include "core/sha256.h"

#include <initializer_list>
#include <string>

namespace brm::mod::jwt {

// ---------------------------------------------------------------- _rfc6979_k_p256_sha256

// K-keyed HMAC-SHA-256 of `data`: hmac.new(K, data, hashlib.sha256).digest()
PyObject* hmac_general(PyObject* key, PyObject* data) {
  // The hmac module, hmac.new, hashlib and hashlib.sha256 are looked up again on every call rather
  // than held, so each HMAC step sees whatever those names hold at that moment.
  BRM_LET(hmac, lookup(n.hmac).release());
  BRM_LET(new_fn, PyObject_GetAttr(hmac.get(), n.new_));
  BRM_LET(hashlib, lookup(n.hashlib).release());
  BRM_LET(sha256, PyObject_GetAttr(hashlib.get(), n.sha256));
  BRM_LET(mac, call(new_fn.get(), key, data, sha256.get()));
  return call_method(mac.get(), n.digest);
}

// Joins the parts into one new bytes object; a part that is not bytes makes it return null with
// the error from PyBytes_AsStringAndSize.
PyObject* concat(std::initializer_list<PyObject*> parts) {
  std::string out;
  for (PyObject* p : parts) {
    char* b = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(p, &b, &len) < 0) return nullptr;
    out.append(b, static_cast<size_t>(len));
  }
  return PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// Runs the HMAC-DRBG steps one by one, calling f.at before each, so that an error raised inside a
// step carries that step's offset from kLineRfc6979.
PyObject* rfc6979_general(Frame& f, PyObject* d, PyObject* message_hash) {
  const int L = kLineRfc6979;
  f.at(L + 2);
  BRM_LET(x, to_bytes32(d));
  f.at(L + 3);
  BRM_LET(h, int_from_bytes(message_hash));
  BRM_LET(order, lookup(n.N).release());
  // h1 is the digest reduced modulo the group order, so h = N + 5 gives the same h1_bytes as h =
  // 5.
  BRM_LET(h1, PyNumber_Remainder(h.get(), order.get()));
  f.at(L + 4);
  BRM_LET(h1_bytes, to_bytes32(h1.get()));
  f.at(L + 5);
  static const char kOnes[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  static const char kZeros[32] = {};
  Ref V = Ref::steal(PyBytes_FromStringAndSize(kOnes, 32));
  f.at(L + 6);
  Ref K = Ref::steal(PyBytes_FromStringAndSize(kZeros, 32));
  BRM_LET(b00, PyBytes_FromStringAndSize("\x00", 1));
  BRM_LET(b01, PyBytes_FromStringAndSize("\x01", 1));
  // V and K come from Ref::steal rather than BRM_LET, so a failed allocation of either is caught
  // only here.
  if (!V || !K) return nullptr;
  f.at(L + 7);
  {
    // K = HMAC_K(V || 0x00 || x || h1) mixes the private scalar and the reduced hash into the key.
    BRM_LET(data, concat({V.get(), b00.get(), x.get(), h1_bytes.get()}));
    K = Ref::steal(hmac_general(K.get(), data.get()));
    if (!K) return nullptr;
  }
  f.at(L + 8);
  V = Ref::steal(hmac_general(K.get(), V.get()));
  if (!V) return nullptr;
  f.at(L + 9);
  {
    BRM_LET(data, concat({V.get(), b01.get(), x.get(), h1_bytes.get()}));
    K = Ref::steal(hmac_general(K.get(), data.get()));
    if (!K) return nullptr;
  }
  f.at(L + 10);
  V = Ref::steal(hmac_general(K.get(), V.get()));
  if (!V) return nullptr;
  // Repeats until a candidate k lies in [1, N-1]; each rejection rekeys and produces a new V
  // before the next try.
  for (;;) {
    // T = b""; while len(T) < 32: V = HMAC_K(V); T += V
    f.at(L + 14);
    V = Ref::steal(hmac_general(K.get(), V.get()));
    if (!V) return nullptr;
    // T starts as V's object; reassigning V afterwards leaves T's bytes unchanged.
    Ref T = Ref::borrow(V.get());
    // HMAC-SHA-256 output is 32 bytes long, so T already has 32 bytes here and this loop body does
    // not run.
    while (PyBytes_Size(T.get()) < 32) {
      V = Ref::steal(hmac_general(K.get(), V.get()));
      if (!V) return nullptr;
      T = Ref::steal(concat({T.get(), V.get()}));
      if (!T) return nullptr;
    }
    // k = int.from_bytes(T[:32], "big")
    f.at(L + 16);
    // Reads T's first 32 octets as a big-endian unsigned integer, so no slice object is needed.
    BRM_LET(k, PyLong_FromUnsignedNativeBytes(PyBytes_AsString(T.get()), 32, Py_ASNATIVEBYTES_BIG_ENDIAN));
    // if 1 <= k < _P256_N: return k
    f.at(L + 17);
    // A negative result means an exception is already set; zero means k lies outside [1, N-1].
    const int ok = in_scalar_range(k.get());
    if (ok < 0) return nullptr;
    if (ok) return k.release();
    // K = HMAC_K(V || 0x00); V = HMAC_K(V)
    f.at(L + 19);
    {
      BRM_LET(data, concat({V.get(), b00.get()}));
      K = Ref::steal(hmac_general(K.get(), data.get()));
      if (!K) return nullptr;
    }
    f.at(L + 20);
    V = Ref::steal(hmac_general(K.get(), V.get()));
    if (!V) return nullptr;
  }
}

// sign_is_pristine (ecdsa.cpp) repeats these tests inline: keep both alike.
bool rfc6979_is_pristine() {
  // Only when the order, SHA-256, the hmac module and hmac.new are all the originals may the core
  // generator stand in for the HMAC steps.
  return original(n.N, orig.N) && sha256_is_original() && original(n.hmac, orig.hmac) &&
         attr_is_original(orig.hmac, n.new_, orig.hmac_new);
}

// The nonce natively; `d32` must already hold d's 32 bytes.
PyObject* rfc6979_native(const uint8_t d32[32], PyObject* message_hash) {
  char* h = nullptr;
  Py_ssize_t h_len = 0;
  if (PyBytes_AsStringAndSize(message_hash, &h, &h_len) < 0) return nullptr;
  uint8_t k[32];
  core::rfc6979_nonce_p256_sha256(d32, reinterpret_cast<const uint8_t*>(h), static_cast<size_t>(h_len), k);
  PyObject* result = be32_to_int(k);
  // The nonce octets are wiped after conversion, whether or not be32_to_int succeeded.
  core::secure_wipe(k, sizeof k);
  return result;
}

PyObject* rfc6979(Frame& f, PyObject* const* args) {
  PyObject *d = args[0], *message_hash = args[1];
  if (rfc6979_is_pristine()) {
    uint8_t d32[32];
    const int fits = int_to_be32(d, d32);
    if (fits < 0) return nullptr;
    // fits == 0 means d does not fit in 32 bytes; the general path then converts it again and
    // raises.
    if (fits) {
      PyObject* k = rfc6979_native(d32, message_hash);
      // d32 is wiped before returning, even when rfc6979_native failed.
      core::secure_wipe(d32, sizeof d32);
      return k;
    }
  }
  return rfc6979_general(f, d, message_hash);  // also raises the OverflowError
}

}  // namespace brm::mod::jwt
