// Private keys encrypted with a passphrase: an "ENCRYPTED PRIVATE KEY" PEM
// block (PKCS#8 EncryptedPrivateKeyInfo, PBES2) to the plain "PRIVATE KEY"
// block, and back (`pem_encrypted_private_key_to_pem`,
// `pem_private_key_to_encrypted_pem`).  The key derivation and the cipher
// are the core's (core/pkcs8_crypt.h); the plain key only ever passes through
// buffers that are wiped, and is armoured in constant time.
#include "modules/decodekey/decodekey.h"

#include "core/pkcs8_crypt.h"

#include <sys/random.h>

#include <memory>
#include <new>
#include <string_view>

namespace brm::mod::codec {

namespace {

constexpr char kWrongPassphrase[] = "wrong passphrase or damaged key";
constexpr char kEncryptedLabel[] = "ENCRYPTED PRIVATE KEY";

// The caller's passphrase: any object with the buffer protocol (bytes,
// bytearray, memoryview), released when done.  A text is refused: which
// encoding it stands for is the caller's to say.
class Passphrase {
 public:
  explicit Passphrase(PyObject* object) {
    if (PyUnicode_Check(object) || PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) < 0) {
      if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "passphrase must be bytes or bytearray");
      }
      return;
    }
    held_ = true;
  }
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;
  ~Passphrase() {
    if (held_) PyBuffer_Release(&view_);
  }
  bool ok() const { return held_; }
  const uint8_t* data() const { return static_cast<const uint8_t*>(view_.buf); }
  size_t size() const { return static_cast<size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The DER body of the first block of `text` between the markers `begin`
// and `end` (an ASCII PEM block), its length in `der_len`; null, with
// ValueError set, when there is none or its body is no Base64.
std::unique_ptr<Buffer> pem_block_der(PyObject* text, std::string_view begin, std::string_view end,
                                      const char* missing, size_t& der_len) {
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &len);
  if (utf8 == nullptr) return nullptr;
  std::unique_ptr<Buffer> der(new (std::nothrow) Buffer(static_cast<size_t>(len) + 1));
  if (der == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  const std::string_view whole(utf8, static_cast<size_t>(len));
  const PemBody body = pem_find_block(whole, begin, end);
  if (!body.found) {
    value_error(missing);
    return nullptr;
  }
  const size_t body_len = body.end - body.begin;
  Buffer letters(body_len + 1);
  if (!letters.ok() || !der->ok()) return nullptr;
  const size_t kept = strip_ascii_space(utf8 + body.begin, body_len, letters.chars());
  if (!is_ascii(letters.chars(), kept) ||
      !b64_decode_canonical_ct(letters.chars(), kept, B64Alphabet::kStandard, der->bytes(), &der_len)) {
    value_error("Invalid Base64 in the PEM block");
    return nullptr;
  }
  return der;
}

PyObject* unsupported(const core::Pkcs8DecryptResult& result) {
  static const char* const kWhat[] = {"", "scheme", "key derivation", "salt source", "PRF", "cipher", ""};
  if (result.unsupported == core::Pkcs8Unsupported::kIterations) {
    PyErr_Format(PyExc_ValueError, "Unsupported key encryption: more than %u iterations",
                 static_cast<unsigned>(core::kPkcs8MaxIterations));
    return nullptr;
  }
  const char* what = kWhat[static_cast<int>(result.unsupported)];
  const char* name = core::pkcs8_algorithm_name(result.oid);
  if (name != nullptr) {
    PyErr_Format(PyExc_ValueError, "Unsupported key encryption: %s %s", what, name);
  } else {
    PyErr_Format(PyExc_ValueError, "Unsupported key encryption: %s", what);
  }
  return nullptr;
}

}  // namespace

// pem_encrypted_private_key_to_pem(pem_text, passphrase) -> the "PRIVATE KEY" PEM
PyObject* pem_encrypted_to_pem(Frame& f, PyObject* const* args) {
  f.at(kLineEncryptedToPem + 1);
  Passphrase passphrase(args[1]);
  if (!passphrase.ok()) return nullptr;
  size_t der_len = 0;
  const auto der = pem_block_der(args[0], "-----BEGIN ENCRYPTED PRIVATE KEY-----",
                                 "-----END ENCRYPTED PRIVATE KEY-----",
                                 "PEM does not contain an ENCRYPTED PRIVATE KEY block", der_len);
  if (der == nullptr) return nullptr;
  f.at(kLineEncryptedToPem + 2);
  Buffer plain(der_len + 1);
  if (!plain.ok()) return nullptr;
  core::Pkcs8DecryptResult result;
  Py_BEGIN_ALLOW_THREADS
  result = core::pkcs8_decrypt(der->bytes(), der_len, passphrase.data(), passphrase.size(), plain.bytes());
  Py_END_ALLOW_THREADS
  switch (result.status) {
    case core::Pkcs8Status::kOk:
      break;
    case core::Pkcs8Status::kUnsupported:
      return unsupported(result);
    case core::Pkcs8Status::kWrongPassphrase:
      return value_error(kWrongPassphrase);
    default:
      return value_error("Invalid encrypted private key DER");
  }
  f.at(kLineEncryptedToPem + 3);
  BRM_LET(label, PyUnicode_FromString("PRIVATE KEY"));
  return pem_armor_text(label.get(), plain.bytes(), result.size);
}

// pem_private_key_to_encrypted_pem(pem_text, passphrase, iterations=600000)
//   -> the "ENCRYPTED PRIVATE KEY" PEM of the PKCS#8 key in pem_text
PyObject* pem_to_encrypted_pem(Frame& f, PyObject* const* args) {
  f.at(kLinePemToEncrypted + 1);
  Passphrase passphrase(args[1]);
  if (!passphrase.ok()) return nullptr;
  const long long count = PyLong_AsLongLong(args[2]);
  if (count == -1 && PyErr_Occurred()) return nullptr;
  if (count < 1 || count > static_cast<long long>(core::kPkcs8MaxIterations)) {
    PyErr_Format(PyExc_ValueError, "iterations must be between 1 and %u",
                 static_cast<unsigned>(core::kPkcs8MaxIterations));
    return nullptr;
  }
  size_t der_len = 0;
  const auto der = pem_block_der(args[0], "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----",
                                 "PEM does not contain a PRIVATE KEY block", der_len);
  if (der == nullptr) return nullptr;
  f.at(kLinePemToEncrypted + 2);
  const auto iterations = static_cast<uint32_t>(count);
  uint8_t salt_iv[32];
  if (getrandom(salt_iv, sizeof salt_iv, 0) != static_cast<ssize_t>(sizeof salt_iv)) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  Buffer out(core::pkcs8_encrypted_size(der_len, iterations));
  if (!out.ok()) return nullptr;
  bool done = false;
  Py_BEGIN_ALLOW_THREADS
  done = core::pkcs8_encrypt(der->bytes(), der_len, passphrase.data(), passphrase.size(), iterations, salt_iv,
                             salt_iv + 16, out.bytes());
  Py_END_ALLOW_THREADS
  if (!done) return value_error("Invalid PKCS#8 private key DER");
  f.at(kLinePemToEncrypted + 3);
  BRM_LET(label, PyUnicode_FromString(kEncryptedLabel));
  return pem_armor_text(label.get(), out.bytes(), core::pkcs8_encrypted_size(der_len, iterations));
}

}  // namespace brm::mod::codec
