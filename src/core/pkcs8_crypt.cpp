#include "core/pkcs8_crypt.h"

#include <cstring>

#include "core/aes.h"
#include "core/check.h"
#include "core/ct.h"
#include "core/pbkdf2.h"
#include "core/sha256.h"

namespace brm::core {
namespace {

// ---------------------------------------------------------------- OIDs

// Contents octets of the OBJECT IDENTIFIERs read and written here.
struct Oid {
  uint8_t size;
  uint8_t bytes[11];

  bool is(DerSpan s) const { return s.size == size && std::memcmp(s.data, bytes, size) == 0; }
};

constexpr Oid kPbes2 = {9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0D}};     // 1.2.840.113549.1.5.13
constexpr Oid kPbkdf2 = {9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0C}};    // 1.2.840.113549.1.5.12
constexpr Oid kHmacSha1 = {8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07}};        // 1.2.840.113549.2.7
constexpr Oid kHmacSha256 = {8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09}};      // 1.2.840.113549.2.9
constexpr Oid kAes128Cbc = {9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02}};  // 2.16.840.1.101.3.4.1.2
constexpr Oid kAes192Cbc = {9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16}};  // ... .22
constexpr Oid kAes256Cbc = {9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A}};  // ... .42

constexpr uint8_t kSequence = 0x30, kInteger = 0x02, kOctetString = 0x04, kNull = 0x05, kOidTag = 0x06;

// ---------------------------------------------------------------- strict reading

// Walks the elements of one constructed value in order.
struct Cursor {
  DerSpan in;
  size_t pos = 0;

  bool at_end() const { return pos == in.size; }
  // The tag of the next element; 0 (no element uses it here) at the end.
  uint8_t peek() const { return at_end() ? 0 : in.data[pos]; }
};

// Reads the next element: present whole, with a definite length in the
// shortest form. `tag` 0 accepts any tag and reports it through *got.
bool next(Cursor& c, uint8_t tag, DerSpan* value, uint8_t* got = nullptr) {
  DerTlv t;
  if (der_read_tlv(c.in, c.pos, &t) != DerStatus::kOk || !t.complete()) return false;
  if ((t.tag & 0x1F) == 0x1F || (tag != 0 && t.tag != tag)) return false;  // no multi-octet tags
  if (t.length_octet & 0x80) {
    // Long form: at least one length octet (0x80 alone is the indefinite
    // form), none of them a leading zero, and only for lengths of 128 or more.
    if (t.long_form_count == 0 || t.long_form_count != der_length_size(t.length) - 1) return false;
  }
  *value = t.value(c.in);
  if (got != nullptr) *got = t.tag;
  c.pos = static_cast<size_t>(t.next.value);
  return true;
}

// An AlgorithmIdentifier: SEQUENCE { OID, optional parameters (any one element) }.
struct Algorithm {
  DerSpan oid;
  bool has_params = false;
  uint8_t params_tag = 0;
  DerSpan params;
};

bool next_algorithm(Cursor& c, Algorithm* a) {
  DerSpan body;
  if (!next(c, kSequence, &body)) return false;
  Cursor in{body};
  if (!next(in, kOidTag, &a->oid) || a->oid.size == 0) return false;
  if (!in.at_end()) {
    a->has_params = true;
    if (!next(in, 0, &a->params, &a->params_tag)) return false;
  }
  return in.at_end();
}

// A DER INTEGER from 1 up, in the shortest two's-complement form. *value is
// UINT64_MAX for anything that does not fit in 64 bits.
bool positive_integer(DerSpan v, uint64_t* value) {
  if (v.size == 0 || (v.data[0] & 0x80)) return false;                          // empty or negative
  if (v.size > 1 && v.data[0] == 0 && !(v.data[1] & 0x80)) return false;       // a needless leading zero
  size_t i = v.data[0] == 0 ? 1 : 0;
  if (v.size - i > 8) {
    *value = UINT64_MAX;
    return true;
  }
  uint64_t n = 0;
  for (; i < v.size; ++i) n = (n << 8) | v.data[i];
  *value = n;
  return n != 0;
}

// ---------------------------------------------------------------- the plaintext check

// All ones when buf[0 .. n) (n a non-zero multiple of 16, public) is one DER
// SEQUENCE followed by PKCS#7 padding: the last octet p is 1..16, the last p
// octets are all p, and the SEQUENCE's header (tag 0x30, a length in the
// shortest form with at most four length octets) announces exactly the rest
// of the first n - p octets. *plain_len gets n - p. Both results are secret:
// every candidate length form is evaluated and combined with masks, so no
// branch and no address depends on the content of buf.
uint64_t plaintext_mask(const uint8_t* buf, size_t n, uint64_t* plain_len) {
  const uint64_t pad = buf[n - 1];
  uint64_t ok = ct_mask_lt(pad - 1, 16);
  uint64_t diff = 0;
  for (uint64_t i = 1; i <= 16; ++i) diff |= ct_mask_lt(i - 1, pad) & (buf[n - i] ^ pad);
  ok &= ct_mask_zero(diff);
  const uint64_t len = n - pad;

  uint64_t framed = ct_mask_lt(buf[1], 0x80) & ct_mask_eq(buf[1] + 2, len);
  for (uint64_t k = 1; k <= 4; ++k) {
    uint64_t v = 0;
    for (uint64_t j = 0; j < k; ++j) v = (v << 8) | buf[2 + j];
    const uint64_t shortest = k == 1 ? 0x80 : uint64_t{1} << (8 * (k - 1));
    framed |= ct_mask_eq(buf[1], 0x80 | k) & ~ct_mask_lt(v, shortest) & ct_mask_eq(v + 2 + k, len);
  }
  ok &= framed & ct_mask_eq(buf[0], kSequence);
  *plain_len = len;
  return ok;
}

// ---------------------------------------------------------------- writing

size_t integer_size(uint32_t v) {
  size_t n = 1;
  while (n < 5 && (v >> (8 * n - 1)) != 0) ++n;  // room for the value and a clear sign bit
  return n;
}

// Contents lengths of the nested SEQUENCEs pkcs8_encrypt writes, inside out.
struct Layout {
  size_t prf, kdf_params, kdf, cipher, pbes2_params, algorithm, ciphertext, body;
};

Layout layout(size_t plain_len, uint32_t iterations) {
  Layout l;
  l.prf = der_tlv_size(kHmacSha256.size) + der_tlv_size(0);
  l.kdf_params = der_tlv_size(16) + der_tlv_size(integer_size(iterations)) + der_tlv_size(l.prf);
  l.kdf = der_tlv_size(kPbkdf2.size) + der_tlv_size(l.kdf_params);
  l.cipher = der_tlv_size(kAes256Cbc.size) + der_tlv_size(16);
  l.pbes2_params = der_tlv_size(l.kdf) + der_tlv_size(l.cipher);
  l.algorithm = der_tlv_size(kPbes2.size) + der_tlv_size(l.pbes2_params);
  l.ciphertext = (plain_len / 16 + 1) * 16;
  l.body = der_tlv_size(l.algorithm) + der_tlv_size(l.ciphertext);
  return l;
}

Pkcs8DecryptResult malformed() { return Pkcs8DecryptResult{}; }

Pkcs8DecryptResult unsupported(Pkcs8Unsupported what, DerSpan oid = {}) {
  Pkcs8DecryptResult r;
  r.status = Pkcs8Status::kUnsupported;
  r.unsupported = what;
  r.oid = oid;
  return r;
}

}  // namespace

size_t pkcs8_encrypted_size(size_t plain_len, uint32_t iterations) {
  return der_tlv_size(layout(plain_len, iterations).body);
}

bool pkcs8_encrypt(const uint8_t* plain, size_t plain_len, const uint8_t* passphrase, size_t passphrase_len,
                   uint32_t iterations, const uint8_t salt[16], const uint8_t iv[16], uint8_t* out) {
  if (iterations == 0 || iterations > kPkcs8MaxIterations) return false;
  const Layout l = layout(plain_len, iterations);
  const size_t total = der_tlv_size(l.body);
  DerWriter w(out, total);
  w.header(kSequence, l.body);
  w.header(kSequence, l.algorithm);
  w.tlv(kOidTag, kPbes2.bytes, kPbes2.size);
  w.header(kSequence, l.pbes2_params);
  w.header(kSequence, l.kdf);
  w.tlv(kOidTag, kPbkdf2.bytes, kPbkdf2.size);
  w.header(kSequence, l.kdf_params);
  w.tlv(kOctetString, salt, 16);
  const size_t int_size = integer_size(iterations);
  w.header(kInteger, int_size);
  for (size_t i = int_size; i-- > 0;) w.byte(static_cast<uint8_t>(i < 4 ? iterations >> (8 * i) : 0));
  w.header(kSequence, l.prf);
  w.tlv(kOidTag, kHmacSha256.bytes, kHmacSha256.size);
  w.header(kNull, 0);
  w.header(kSequence, l.cipher);
  w.tlv(kOidTag, kAes256Cbc.bytes, kAes256Cbc.size);
  w.tlv(kOctetString, iv, 16);
  w.header(kOctetString, l.ciphertext);
  // The plaintext and its padding go where the ciphertext belongs and are
  // encrypted in place.
  uint8_t* data = out + w.size();
  w.bytes(plain, plain_len);
  const uint8_t pad = static_cast<uint8_t>(l.ciphertext - plain_len);
  for (size_t i = plain_len; i < l.ciphertext; ++i) w.byte(pad);
  CORE_DCHECK(w.ok() && w.size() == total);

  // The padding is right by construction, so this checks the framing only.
  uint64_t framed_len = 0;
  const uint64_t ok = plaintext_mask(data, l.ciphertext, &framed_len);
  if (!ct_declassify(ok)) {  // the caller's input is not a DER SEQUENCE
    secure_wipe(out, total);
    return false;
  }
  uint8_t key[32];
  pbkdf2(Pbkdf2Prf::kHmacSha256, passphrase, passphrase_len, salt, 16, iterations, key, sizeof key);
  AesKey aes;
  aes.init(key, sizeof key);
  aes.cbc_encrypt(iv, data, data, l.ciphertext / 16);
  secure_wipe(key, sizeof key);
  return true;
}

Pkcs8DecryptResult pkcs8_decrypt(const uint8_t* der, size_t der_len, const uint8_t* passphrase, size_t passphrase_len,
                                 uint8_t* out) {
  // EncryptedPrivateKeyInfo ::= SEQUENCE { encryptionAlgorithm, encryptedData OCTET STRING }
  Cursor top{DerSpan{der, der_len}};
  DerSpan body, ciphertext;
  if (!next(top, kSequence, &body) || !top.at_end()) return malformed();
  Cursor epki{body};
  Algorithm scheme;
  if (!next_algorithm(epki, &scheme) || !next(epki, kOctetString, &ciphertext) || !epki.at_end()) return malformed();
  if (!kPbes2.is(scheme.oid)) return unsupported(Pkcs8Unsupported::kScheme, scheme.oid);

  // PBES2-params ::= SEQUENCE { keyDerivationFunc, encryptionScheme }
  if (!scheme.has_params || scheme.params_tag != kSequence) return malformed();
  Cursor pbes2{scheme.params};
  Algorithm kdf, cipher;
  if (!next_algorithm(pbes2, &kdf) || !next_algorithm(pbes2, &cipher) || !pbes2.at_end()) return malformed();
  if (!kPbkdf2.is(kdf.oid)) return unsupported(Pkcs8Unsupported::kKdf, kdf.oid);

  // PBKDF2-params ::= SEQUENCE { salt CHOICE { OCTET STRING, AlgorithmIdentifier },
  //   iterationCount INTEGER, keyLength INTEGER OPTIONAL, prf DEFAULT hmacWithSHA1 }
  if (!kdf.has_params || kdf.params_tag != kSequence) return malformed();
  Cursor params{kdf.params};
  if (params.peek() == kSequence) return unsupported(Pkcs8Unsupported::kSaltSource);
  DerSpan salt, field;
  uint64_t iterations = 0, key_length = 0;
  if (!next(params, kOctetString, &salt)) return malformed();
  if (!next(params, kInteger, &field) || !positive_integer(field, &iterations)) return malformed();
  if (params.peek() == kInteger) {
    if (!next(params, kInteger, &field) || !positive_integer(field, &key_length)) return malformed();
  }
  Pbkdf2Prf prf = Pbkdf2Prf::kHmacSha1;
  if (params.peek() == kSequence) {
    Algorithm a;
    if (!next_algorithm(params, &a)) return malformed();
    // The HMAC identifiers take NULL parameters; some writers leave them out.
    if (a.has_params && (a.params_tag != kNull || a.params.size != 0)) return malformed();
    if (kHmacSha256.is(a.oid)) {
      prf = Pbkdf2Prf::kHmacSha256;
    } else if (!kHmacSha1.is(a.oid)) {
      return unsupported(Pkcs8Unsupported::kPrf, a.oid);
    }
  }
  if (!params.at_end()) return malformed();

  // The cipher, with its IV as parameters.
  size_t key_size = 0;
  if (kAes128Cbc.is(cipher.oid)) {
    key_size = 16;
  } else if (kAes192Cbc.is(cipher.oid)) {
    key_size = 24;
  } else if (kAes256Cbc.is(cipher.oid)) {
    key_size = 32;
  } else {
    return unsupported(Pkcs8Unsupported::kCipher, cipher.oid);
  }
  if (!cipher.has_params || cipher.params_tag != kOctetString || cipher.params.size != 16) return malformed();
  if (key_length != 0 && key_length != key_size) return malformed();
  if (ciphertext.size == 0 || ciphertext.size % 16 != 0) return malformed();
  if (iterations > kPkcs8MaxIterations) return unsupported(Pkcs8Unsupported::kIterations);

  uint8_t key[32];
  pbkdf2(prf, passphrase, passphrase_len, salt.data, salt.size, static_cast<uint32_t>(iterations), key, key_size);
  AesKey aes;
  aes.init(key, key_size);
  secure_wipe(key, sizeof key);
  aes.cbc_decrypt(cipher.params.data, ciphertext.data, out, ciphertext.size / 16);
  aes.clear();

  uint64_t plain_len = 0;
  const uint64_t ok = plaintext_mask(out, ciphertext.size, &plain_len);
  if (!ct_declassify(ok)) {  // the outcome of the decryption is returned
    secure_wipe(out, der_len);
    return Pkcs8DecryptResult{Pkcs8Status::kWrongPassphrase, Pkcs8Unsupported::kNone, {}, 0};
  }
  ct_public(&plain_len, sizeof plain_len);  // the length of what is returned
  secure_wipe(out + plain_len, der_len - plain_len);
  return Pkcs8DecryptResult{Pkcs8Status::kOk, Pkcs8Unsupported::kNone, {}, static_cast<size_t>(plain_len)};
}

const char* pkcs8_algorithm_name(DerSpan oid) {
  static constexpr struct {
    Oid oid;
    const char* name;
  } kNames[] = {
      {{9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x03}}, "pbeWithMD5AndDES-CBC"},
      {{9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x06}}, "pbeWithMD5AndRC2-CBC"},
      {{9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0A}}, "pbeWithSHA1AndDES-CBC"},
      {{9, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x05, 0x0B}}, "pbeWithSHA1AndRC2-CBC"},
      {{10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x01}}, "pbeWithSHAAnd128BitRC4"},
      {{10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x02}}, "pbeWithSHAAnd40BitRC4"},
      {{10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x03}}, "pbeWithSHAAnd3-KeyTripleDES-CBC"},
      {{10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x04}}, "pbeWithSHAAnd2-KeyTripleDES-CBC"},
      {{10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x05}}, "pbeWithSHAAnd128BitRC2-CBC"},
      {{10, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x01, 0x06}}, "pbeWithSHAAnd40BitRC2-CBC"},
      {{9, {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x04, 0x0B}}, "scrypt"},
      {{8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x08}}, "hmacWithSHA224"},
      {{8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0A}}, "hmacWithSHA384"},
      {{8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0B}}, "hmacWithSHA512"},
      {{8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0C}}, "hmacWithSHA512-224"},
      {{8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x0D}}, "hmacWithSHA512-256"},
      {{8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x02}}, "rc2-cbc"},
      {{8, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07}}, "des-ede3-cbc"},
      {{5, {0x2B, 0x0E, 0x03, 0x02, 0x07}}, "des-cbc"},
      {{9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x06}}, "aes-128-gcm"},
      {{9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x1A}}, "aes-192-gcm"},
      {{9, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2E}}, "aes-256-gcm"},
  };
  for (const auto& entry : kNames) {
    if (entry.oid.is(oid)) return entry.name;
  }
  return nullptr;
}

}  // namespace brm::core
