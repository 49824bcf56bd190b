// Constant-time check of the SHA-256 code on the SHA extensions, under
// MemorySanitizer (see CMakeLists.txt).
//
// valgrind cannot execute the SHA extensions, so ct_test covers only the
// portable compression. This program plays the same game with the other
// checker: ct_secret poisons bytes, MemorySanitizer follows the poison
// through every instruction (vector ones included) and reports any branch
// or memory address computed from it; ct_public unpoisons results before
// they are looked at. The secrets here are the ones the hash functions see
// in the library: HMAC keys and the DRBG state of the nonce generator
// (derived from the private key), a message, and the passphrase and
// plaintext of an encrypted private key (PBKDF2 runs its compressions on
// the extensions, and AES on the AES instructions where the processor has
// them).
//
// It runs each operation with the SHA extensions and with the portable
// code, and checks results against known values. On a processor without
// the extensions it reports a skip (exit status 77).

#include <cstdio>
#include <cstring>

#include "core/cpu_features.h"
#include "core/ct.h"
#include "core/p256.h"
#include "core/pbkdf2.h"
#include "core/pkcs8_crypt.h"
#include "core/sha256.h"

using namespace brm::core;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ct_shani_test: wrong result: %s\n", what);
    ++failures;
  }
}

void from_hex(const char* hex, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    std::sscanf(hex + 2 * i, "%2x", &v);
    out[i] = static_cast<uint8_t>(v);
  }
}

bool equals_hex(const uint8_t* p, const char* hex) {
  uint8_t expected[32];
  from_hex(hex, expected, 32);
  return std::memcmp(p, expected, 32) == 0;
}

void run_all() {
  // SHA-256 of a secret message of two and a half blocks ("abc...z" repeated).
  uint8_t message[160];
  for (size_t i = 0; i < sizeof message; ++i) message[i] = static_cast<uint8_t>('a' + i % 26);
  ct_secret(message, sizeof message);
  uint8_t digest[32];
  sha256(message, sizeof message, digest);
  ct_public(digest, sizeof digest);
  check(equals_hex(digest, "476bf1d66cc1ad796590b77abc07ba7b811a565e90a4985393fad83acf29507b"), "sha256");

  // HMAC with a secret key (RFC 4231 test case 2).
  uint8_t key[4];
  std::memcpy(key, "Jefe", 4);
  ct_secret(key, sizeof key);
  static const char kData[] = "what do ya want for nothing?";
  uint8_t mac[32];
  hmac_sha256(key, sizeof key, reinterpret_cast<const uint8_t*>(kData), sizeof kData - 1, mac);
  ct_public(mac, sizeof mac);
  check(equals_hex(mac, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"), "hmac");

  // The nonce generator with a secret private key (RFC 6979 A.2.5, "sample").
  uint8_t d[32], hash[32], k[32];
  from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721", d, 32);
  sha256(reinterpret_cast<const uint8_t*>("sample"), 6, hash);
  ct_secret(d, sizeof d);
  rfc6979_nonce_p256_sha256(d, hash, sizeof hash, k);
  ct_public(k, sizeof k);
  check(equals_hex(k, "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60"), "nonce");

  // PBKDF2-HMAC-SHA256 with a secret password ("password", "salt", c = 2).
  uint8_t password[8], derived[32];
  std::memcpy(password, "password", 8);
  ct_secret(password, sizeof password);
  pbkdf2(Pbkdf2Prf::kHmacSha256, password, sizeof password, reinterpret_cast<const uint8_t*>("salt"), 4, 2, derived,
         sizeof derived);
  ct_public(derived, sizeof derived);
  check(equals_hex(derived, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"), "pbkdf2");

  // An encrypted private key written and read with a secret passphrase and
  // plaintext (a 70-octet SEQUENCE), then read with a wrong one.
  uint8_t info[70], passphrase[12], salt[16], iv[16], encrypted[256], out[256];
  info[0] = 0x30;
  info[1] = 68;
  for (size_t i = 2; i < sizeof info; ++i) info[i] = static_cast<uint8_t>(i * 7);
  std::memcpy(passphrase, "open sesame!", 12);
  for (int i = 0; i < 16; ++i) {
    salt[i] = static_cast<uint8_t>(0xA0 + i);
    iv[i] = static_cast<uint8_t>(i);
  }
  const size_t encrypted_size = pkcs8_encrypted_size(sizeof info, 3);
  ct_secret(info, sizeof info);
  ct_secret(passphrase, sizeof passphrase);
  const bool written = pkcs8_encrypt(info, sizeof info, passphrase, sizeof passphrase, 3, salt, iv, encrypted);
  ct_public(encrypted, encrypted_size);
  Pkcs8DecryptResult r = pkcs8_decrypt(encrypted, encrypted_size, passphrase, sizeof passphrase, out);
  ct_public(out, encrypted_size);
  ct_public(info, sizeof info);
  check(written && r.status == Pkcs8Status::kOk && r.size == sizeof info && std::memcmp(out, info, sizeof info) == 0,
        "encrypted key");
  passphrase[11] = '?';
  ct_secret(passphrase, sizeof passphrase);
  r = pkcs8_decrypt(encrypted, encrypted_size, passphrase, sizeof passphrase, out);
  check(r.status == Pkcs8Status::kWrongPassphrase, "encrypted key, wrong passphrase");
}

}  // namespace

int main() {
  if (!cpu_supports(Sha256Impl::kShaNi)) {
    std::printf("ct_shani_test: no SHA extensions on this processor, skipped\n");
    return 77;
  }
  // AES follows: its instructions beside the SHA extensions, where present.
  const struct {
    Sha256Impl impl;
    AesImpl aes;
    const char* name;
    const char* aes_name;
  } impls[] = {{Sha256Impl::kShaNi, AesImpl::kAesNi, "SHA extensions", "AES instructions"},
               {Sha256Impl::kPortable, AesImpl::kPortable, "portable", "portable AES"}};
  for (const auto& s : impls) {
    set_sha256_impl(s.impl);
    const bool aes = set_aes_impl(s.aes);
    if (!aes) set_aes_impl(AesImpl::kPortable);
    std::printf("ct_shani_test: %s, %s\n", s.name, aes ? s.aes_name : "portable AES (no AES instructions)");
    run_all();
  }
  if (failures == 0) std::printf("ct_shani_test: all results correct\n");
  return failures == 0 ? 0 : 1;
}
