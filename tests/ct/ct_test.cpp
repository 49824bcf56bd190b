// Constant-time check, run under valgrind memcheck (see CMakeLists.txt).
//
// Secret inputs (private key, nonce, scalars) are marked undefined with
// ct_secret. Memcheck then reports every conditional branch and every memory
// address computed from them. The library declassifies the few outcomes it
// deliberately branches on (failure statuses, the nonce rejection test) with
// ct_public in one visible line each; everything else must stay data
// independent. Outputs are marked public before this program looks at them.
//
// The program also checks the results against known values, so a build that
// computes nonsense in constant time still fails.
//
// Everything runs once per implementation of the Montgomery multiplication
// (portable C++, mulx/adcx/adox assembly): the assembly is what production
// runs on current x86-64 processors. valgrind executes those instructions
// but hides ADX from its emulated CPUID, so this build lets the test force
// the path (see cpu_features.cpp). SHA-256 runs the portable compression
// here: valgrind cannot execute the SHA extensions at all (ct_shani_test
// checks those under MemorySanitizer).
//
// The encrypted-key code runs once per AES implementation: the portable
// one, and the AES instructions, which valgrind does execute (its emulated
// processor reports them) and follows definedness through. Secrets there are
// the AES key, the passphrase, the plaintext key and everything derived
// from them; the outcomes pkcs8_decrypt reveals (padding and framing right
// or not, and then the plaintext's length) are declassified inside it.

#include <cstdio>
#include <cstring>

#include "core/aes.h"
#include "core/cpu_features.h"
#include "core/ct.h"
#include "core/der.h"
#include "core/mont_mulx.h"
#include "core/p256.h"
#include "core/pbkdf2.h"
#include "core/pkcs8_crypt.h"
#include "core/sha256.h"
#include "modules/codec_util.h"

using namespace brm::core;

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ct_test: wrong result: %s\n", what);
    ++failures;
  }
}

void from_hex(const char* hex, uint8_t out[32]) {
  for (int i = 0; i < 32; ++i) {
    unsigned v = 0;
    std::sscanf(hex + 2 * i, "%2x", &v);
    out[i] = static_cast<uint8_t>(v);
  }
}

bool equals_hex(const uint8_t* p, const char* hex) {
  uint8_t expected[32];
  from_hex(hex, expected);
  return std::memcmp(p, expected, 32) == 0;
}

void run_all() {
  // RFC 6979 A.2.5 key, and SHA-256("sample").
  uint8_t d[32], hash[32];
  from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721", d);
  sha256(reinterpret_cast<const uint8_t*>("sample"), 6, hash);

  // Public key: k*G with a secret k.
  uint8_t qx[32], qy[32];
  ct_secret(d, sizeof d);
  Status st = p256_scalar_base_mult(d, qx, qy);
  ct_public(&st, sizeof st);
  ct_public(qx, sizeof qx);
  ct_public(qy, sizeof qy);
  check(st == Status::kOk, "base mult status");
  check(equals_hex(qx, "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"), "public key x");
  check(equals_hex(qy, "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"), "public key y");

  // Variable-base k*P: secret scalar, public point (the public key above).
  uint8_t scalar[32], px[32], py[32];
  from_hex("0000000000000000000000000000000000000000000000000000000000000002", scalar);
  ct_secret(scalar, sizeof scalar);
  st = p256_scalar_mult(scalar, qx, qy, px, py);
  ct_public(&st, sizeof st);
  ct_public(px, sizeof px);
  ct_public(py, sizeof py);
  uint8_t ex[32], ey[32];
  check(st == Status::kOk, "scalar mult status");
  check(p256_affine_add_vartime(qx, qy, qx, qy, ex, ey) == Status::kOk && std::memcmp(px, ex, 32) == 0 &&
            std::memcmp(py, ey, 32) == 0,
        "2 * Q");

  // Nonce derivation from the secret key.
  uint8_t k[32];
  rfc6979_nonce_p256_sha256(d, hash, sizeof hash, k);
  ct_public(k, sizeof k);
  check(equals_hex(k, "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60"), "nonce");

  // Signing with secret key and secret nonce.
  ct_secret(k, sizeof k);
  uint8_t sig[64];
  st = ecdsa_p256_sign(d, hash, k, sig);
  ct_public(&st, sizeof st);
  ct_public(sig, sizeof sig);
  check(st == Status::kOk, "sign status");
  check(equals_hex(sig, "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"), "signature r");
  check(ecdsa_p256_verify_vartime(hash, sig, qx, qy), "signature verifies");

  // Inversions of secret values.
  uint8_t inv[32];
  st = p256_scalar_inv(k, inv);
  ct_public(&st, sizeof st);
  ct_public(inv, sizeof inv);
  check(st == Status::kOk, "scalar inverse status");
  st = p256_field_inv(d, inv);
  ct_public(&st, sizeof st);
  ct_public(inv, sizeof inv);
  check(st == Status::kOk, "field inverse status");
}


// The key codec's handling of a private key, as far as it is native code:
// the PEM body (the whole private key, base64 with line breaks) becomes DER,
// the DER's private scalar becomes the JWK's "d" text, and back for writing.
// Only the layout (line breaks, padding) and the DER structure around the
// scalar are public; the letters of the body and the scalar's octets are
// secret.
void run_codec() {
  using namespace brm::mod;
  static const char kBody[] =
      "\nMHcCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAoGCCqGSM49\n"
      "AwEHoUQDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8\n"
      "maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==\n";
  static const char kDText[] = "ya-p2EW6dRZrXCFXZ7HWk05Qw9s26JsSe4piKxIPZyE";
  uint8_t d_expected[32];
  from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721", d_expected);

  // PEM body -> DER.
  char body[sizeof kBody];
  std::memcpy(body, kBody, sizeof kBody);
  ct_secret(body, sizeof kBody - 1);
  char stripped[sizeof kBody];
  uint8_t der[sizeof kBody];
  size_t der_len = 0;
  bool ok = is_ascii(body, sizeof kBody - 1);
  const size_t letters = strip_ascii_space(body, sizeof kBody - 1, stripped);
  ok = ok && b64_decode_canonical_ct(stripped, letters, B64Alphabet::kStandard, der, &der_len);
  ct_public(der, der_len);
  check(ok && der_len == 121, "PEM body decodes");

  // DER -> "d": the structure is read, the scalar only copied and encoded.
  ct_secret(der + 7, 32);
  const DerSpan in{der, der_len};
  DerTlv outer, version, priv;
  ok = der_read_tlv(in, DerPos{}, &outer) == DerStatus::kOk;
  const DerSpan seq = outer.value(in);
  ok = ok && der_read_tlv(seq, DerPos{}, &version) == DerStatus::kOk;
  ok = ok && der_read_tlv(seq, version.next, &priv) == DerStatus::kOk && priv.tag == 0x04 && priv.value_size == 32;
  char d_text[sizeof kDText];
  if (ok) {
    uint8_t d[32] = {};
    std::memcpy(d + (32 - priv.value_size), priv.value(seq).data, priv.value_size);
    b64_encode_ct(d, 32, B64Alphabet::kUrl, false, d_text);
    ct_public(d_text, sizeof kDText - 1);
    check(std::memcmp(d_text, kDText, sizeof kDText - 1) == 0, "d text");
  } else {
    check(false, "DER of the private key reads");
  }

  // "d" -> scalar, as the JWK readers decode it.
  std::memcpy(d_text, kDText, sizeof kDText);
  ct_secret(d_text, sizeof kDText - 1);
  uint8_t d_back[33];
  size_t d_len = 0;
  ok = b64_decode_canonical_ct(d_text, sizeof kDText - 1, B64Alphabet::kUrl, d_back, &d_len);
  ct_public(d_back, d_len);
  check(ok && d_len == 32 && std::memcmp(d_back, d_expected, 32) == 0, "d decodes");

  // Scalar -> DER -> PEM body, as the private key writer does it.
  ct_secret(d_back, 32);
  uint8_t der_out[121];
  DerWriter w(der_out, sizeof der_out);
  w.header(0x30, 0x77);
  w.bytes(der + 2, 5);  // version 1, then the OCTET STRING header
  w.bytes(d_back, 32);
  w.bytes(der + 39, der_len - 39);
  char b64[b64_encoded_size(121, true)];
  b64_encode_ct(der_out, w.size(), B64Alphabet::kStandard, true, b64);
  ct_public(b64, sizeof b64);
  const size_t check_len = strip_ascii_space(kBody, sizeof kBody - 1, stripped);
  check(w.ok() && check_len == sizeof b64 && std::memcmp(b64, stripped, sizeof b64) == 0, "PEM body written");
}
// AES key expansion and CBC with a secret key and secret plaintext (SP
// 800-38A F.2.5 / F.2.6), PBKDF2 with a secret password (RFC 6070 and the same
// inputs with HMAC-SHA-256, two iterations), and an encrypted private key
// written and read back with a secret passphrase and plaintext, which puts
// the padding and framing checks on secret octets, accepted and refused.
void run_encrypted_key() {
  uint8_t key[32], iv[16], plain[64], cipher[64], back[64];
  from_hex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4", key);
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
  from_hex("6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51", plain);
  from_hex("30C81C46A35CE411E5FBC1191A0A52EFF69F2445DF4F9B17AD2B417BE66C3710", plain + 32);
  ct_secret(key, sizeof key);
  ct_secret(plain, sizeof plain);
  {
    AesKey aes;
    aes.init(key, sizeof key);
    aes.cbc_encrypt(iv, plain, cipher, 4);
    ct_public(cipher, sizeof cipher);
    check(equals_hex(cipher, "F58C4C04D6E5F1BA779EABFB5F7BFBD69CFC4E967EDB808D679F777BC6702C7D") &&
              equals_hex(cipher + 32, "39F23369A9D9BACFA530E26304231461B2EB05E2C39BE9FCDA6C19078C6A9D1B"),
          "AES-256-CBC encryption");
    aes.cbc_decrypt(iv, cipher, back, 4);
    ct_public(back, sizeof back);
    ct_public(plain, sizeof plain);
    check(std::memcmp(back, plain, sizeof back) == 0, "AES-256-CBC decryption");
  }

  uint8_t password[8], derived[32];
  std::memcpy(password, "password", 8);
  ct_secret(password, sizeof password);
  pbkdf2(Pbkdf2Prf::kHmacSha1, password, sizeof password, reinterpret_cast<const uint8_t*>("salt"), 4, 2, derived, 20);
  ct_public(derived, 20);
  uint8_t expected[32] = {};
  from_hex("EA6C014DC72D6F8CCD1ED92ACE1D41F0D8DE8957000000000000000000000000", expected);
  check(std::memcmp(derived, expected, 20) == 0, "PBKDF2-HMAC-SHA1");
  pbkdf2(Pbkdf2Prf::kHmacSha256, password, sizeof password, reinterpret_cast<const uint8_t*>("salt"), 4, 2, derived,
         32);
  ct_public(derived, 32);
  check(equals_hex(derived, "AE4D0C95AF6B46D32D0ADFF928F06DD02A303F8EF3C251DFD6E2D85A95474C43"), "PBKDF2-HMAC-SHA256");

  // A PrivateKeyInfo-shaped plaintext: one SEQUENCE of 70 octets, so 10
  // octets of padding.
  uint8_t info[70];
  info[0] = 0x30;
  info[1] = 68;
  for (size_t i = 2; i < sizeof info; ++i) info[i] = static_cast<uint8_t>(i * 7);
  uint8_t passphrase[12];
  std::memcpy(passphrase, "open sesame!", 12);
  uint8_t encrypted[256], out[256];
  const size_t encrypted_size = pkcs8_encrypted_size(sizeof info, 3);
  check(encrypted_size <= sizeof encrypted, "encrypted size");
  ct_secret(info, sizeof info);
  ct_secret(passphrase, sizeof passphrase);
  uint8_t salt[16];
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
  bool ok = pkcs8_encrypt(info, sizeof info, passphrase, sizeof passphrase, 3, salt, iv, encrypted);
  ct_public(encrypted, encrypted_size);
  check(ok, "PKCS#8 encryption");

  Pkcs8DecryptResult r = pkcs8_decrypt(encrypted, encrypted_size, passphrase, sizeof passphrase, out);
  ct_public(out, encrypted_size);
  ct_public(info, sizeof info);
  check(r.status == Pkcs8Status::kOk && r.size == sizeof info && std::memcmp(out, info, sizeof info) == 0,
        "PKCS#8 decryption");

  passphrase[11] = '?';
  ct_secret(passphrase, sizeof passphrase);
  r = pkcs8_decrypt(encrypted, encrypted_size, passphrase, sizeof passphrase, out);
  check(r.status == Pkcs8Status::kWrongPassphrase, "PKCS#8 wrong passphrase");
}

}  // namespace

int main() {
  // Each multiplier with one of the table scans: the portable pair, and the
  // pair production picks on current x86-64 processors.
  const struct {
    MulImpl impl;
    LookupImpl lookup;
    const char* name;
  } impls[] = {{MulImpl::kPortable, LookupImpl::kPortable, "portable multiplier, portable table scan"},
               {MulImpl::kMulxAdx, LookupImpl::kAvx2, "mulx/adx multiplier, AVX2 table scan"}};
  for (const auto& m : impls) {
    if (!set_mul_impl(m.impl)) {
      // Only builds without the assembly (BRM_CORE_PORTABLE_LIMBS, other
      // architectures) may lack a multiplier.
      if (m.impl == MulImpl::kMulxAdx && !CORE_MONT_MULX_ASM) {
        std::printf("ct_test: %s: multiplier not built, skipped\n", m.name);
        continue;
      }
      std::fprintf(stderr, "ct_test: cannot select the multiplier of %s\n", m.name);
      return 1;
    }
    if (!set_lookup_impl(m.lookup)) {
      // The AVX2 scan needs the processor (and valgrind) to offer AVX2.
      std::printf("ct_test: %s: no AVX2 here, the portable table scan runs instead\n", m.name);
      set_lookup_impl(LookupImpl::kPortable);
    }
    std::printf("ct_test: %s\n", m.name);
    run_all();
  }
  std::printf("ct_test: key codec\n");
  run_codec();
  const struct {
    AesImpl impl;
    const char* name;
  } aes_impls[] = {{AesImpl::kPortable, "encrypted key, portable AES"},
                   {AesImpl::kAesNi, "encrypted key, AES instructions"}};
  for (const auto& a : aes_impls) {
    if (!set_aes_impl(a.impl)) {
      std::printf("ct_test: %s: not offered here, skipped\n", a.name);
      continue;
    }
    std::printf("ct_test: %s\n", a.name);
    run_encrypted_key();
  }
  if (failures == 0) std::printf("ct_test: all results correct\n");
  return failures == 0 ? 0 : 1;
}
