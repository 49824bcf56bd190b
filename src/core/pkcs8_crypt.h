#pragma once
// Passphrase-encrypted private keys: the DER of an EncryptedPrivateKeyInfo
// (RFC 5958 section 3) whose algorithm is PBES2 (RFC 8018 section 6.2),
// around the DER of a PrivateKeyInfo.
//
// pkcs8_encrypt writes exactly what OpenSSL 3 writes for `-aes256`:
//
//   SEQUENCE {
//     SEQUENCE { OID pbes2,
//       SEQUENCE {
//         SEQUENCE { OID pbkdf2,
//           SEQUENCE { OCTET STRING salt, INTEGER iterations,
//                      SEQUENCE { OID hmacWithSHA256, NULL } } }
//         SEQUENCE { OID aes256-CBC, OCTET STRING iv } } }
//     OCTET STRING ciphertext }      -- the PrivateKeyInfo, PKCS#7-padded
//
// pkcs8_decrypt reads that, and also: PBKDF2 with hmacWithSHA1 (named, or by
// leaving the PRF out, its default) or hmacWithSHA256, with or without a
// keyLength (which must then be the cipher's key length), AES-128-, 192- or
// 256-CBC, and 1 to kPkcs8MaxIterations iterations. The structure must be
// DER: definite lengths in the shortest form, nothing missing or left over.
//
// Both functions run in constant time in the passphrase, the key and the
// plaintext; the decryption's padding and framing checks look at every byte
// they might need and decide once, on the final result. Everything secret
// that is not returned (the derived key, the key schedule, a plaintext that
// is refused) is wiped. Neither allocates.

#include <cstddef>
#include <cstdint>

#include "core/der.h"

namespace brm::core {

// A larger count would let a hostile file keep the reader busy for minutes.
inline constexpr uint32_t kPkcs8MaxIterations = 10'000'000;

// Size of the EncryptedPrivateKeyInfo pkcs8_encrypt writes.
size_t pkcs8_encrypted_size(size_t plain_len, uint32_t iterations);

// Encrypts `plain` (the DER of a PrivateKeyInfo) under `passphrase` (any
// bytes) into out[0 .. pkcs8_encrypted_size(plain_len, iterations)). The
// caller supplies fresh random salt and IV. False, with nothing left in out,
// when iterations is outside 1..kPkcs8MaxIterations or plain is not one DER
// SEQUENCE (tag 0x30, a shortest-form length that covers the rest exactly).
bool pkcs8_encrypt(const uint8_t* plain, size_t plain_len, const uint8_t* passphrase, size_t passphrase_len,
                   uint32_t iterations, const uint8_t salt[16], const uint8_t iv[16], uint8_t* out);

enum class Pkcs8Status : uint8_t {
  kOk = 0,
  kMalformed,        // not a DER EncryptedPrivateKeyInfo, or its parameters contradict each other
  kUnsupported,      // well-formed, but an algorithm or a parameter not implemented (see Pkcs8Unsupported)
  kWrongPassphrase,  // the decryption's padding is wrong, or it is not one DER SEQUENCE exactly: a wrong
                     // passphrase, or a damaged key
};

// What kUnsupported refers to.
enum class Pkcs8Unsupported : uint8_t {
  kNone = 0,
  kScheme,      // the encryption algorithm is not PBES2 (PBES1, a PKCS#12 scheme, ...)
  kKdf,         // PBES2 with a key derivation other than PBKDF2 (scrypt, ...)
  kSaltSource,  // PBKDF2 with its salt chosen by an algorithm (otherSource) rather than given
  kPrf,         // PBKDF2 with a PRF other than hmacWithSHA1 or hmacWithSHA256
  kCipher,      // PBES2 with an encryption scheme other than AES-CBC
  kIterations,  // more than kPkcs8MaxIterations iterations (checked before any is run)
};

struct Pkcs8DecryptResult {
  Pkcs8Status status = Pkcs8Status::kMalformed;
  Pkcs8Unsupported unsupported = Pkcs8Unsupported::kNone;
  // kUnsupported with kScheme, kKdf, kPrf or kCipher: the contents octets of
  // that algorithm's OBJECT IDENTIFIER, inside the input (for a message; see
  // pkcs8_algorithm_name). Empty otherwise.
  DerSpan oid;
  // kOk: the length of the PrivateKeyInfo DER at the start of out.
  size_t size = 0;
};

// Decrypts the EncryptedPrivateKeyInfo der[0 .. der_len) with `passphrase`.
// out must have room for der_len bytes (the ciphertext is shorter). On kOk
// out[0 .. size) holds the plaintext and the rest of out is zero; on
// kWrongPassphrase out is zero; on kMalformed and kUnsupported it is not
// written (nothing is derived or decrypted).
Pkcs8DecryptResult pkcs8_decrypt(const uint8_t* der, size_t der_len, const uint8_t* passphrase, size_t passphrase_len,
                                 uint8_t* out);

// The customary name of some algorithms that key files name but that are
// not supported ("scrypt", "des-ede3-cbc", "hmacWithSHA512", ...), from the
// contents octets of their OBJECT IDENTIFIER; nullptr for any other.
const char* pkcs8_algorithm_name(DerSpan oid);

}  // namespace brm::core
