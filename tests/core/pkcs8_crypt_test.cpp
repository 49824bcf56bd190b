// Encrypted private keys: files written by the openssl command line
// (tests/vectors/pkcs8/README.md) decrypt to the unencrypted PrivateKeyInfo
// it gives; what pkcs8_encrypt writes decrypts again and is read by openssl;
// and tables of hand-built files check every refusal: malformed structure,
// unsupported algorithms and parameters, bad padding and framing.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <unistd.h>

#include "core/aes.h"
#include "core/pbkdf2.h"
#include "core/pkcs8_crypt.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

// Copies the characters as octets with no terminator, so a passphrase is exactly as long as its
// text.
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A file that can't be opened reads as an empty vector instead of failing here, so each caller
// asserts the result is non-empty before using it.
Bytes read_vector(const std::string& name) {
  std::ifstream f(std::string(BRM_PKCS8_VECTORS) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Every openssl vector and every file built below is encrypted under this passphrase; the
// wrong-passphrase tests change it by one character or by case.
const Bytes kPassphrase = bytes_of("correct horse battery staple");

// Keeps the whole output buffer next to the result, so tests can check both the plaintext and what
// the call left in the octets after it.
struct Decrypted {
  Pkcs8DecryptResult result;
  Bytes out;  // the whole output buffer
  // Only the first result.size octets are plaintext; callers read this only after a kOk status,
  // when that size fits in out.
  Bytes plain() const { return Bytes(out.begin(), out.begin() + static_cast<long>(result.size)); }
};

// out starts as 0xAA octets, to show what was written.
Decrypted decrypt(const Bytes& der, const Bytes& passphrase) {
  Decrypted d;
  // The buffer is as long as the file, which bounds any plaintext inside it. The 0xAA fill tells
  // the outcomes apart. A refusal before decryption leaves every octet 0xAA, a wrong passphrase
  // leaves all zeros, and success leaves zeros after the plaintext.
  d.out.assign(der.size(), 0xAA);
  d.result = pkcs8_decrypt(der.data(), der.size(), passphrase.data(), passphrase.size(), d.out.data());
  return d;
}

// ---------------------------------------------------------------- DER building

Bytes tlv(uint8_t tag, const Bytes& contents) {
  Bytes out = {tag};
  // Short form for fewer than 128 contents octets; otherwise 0x80 plus the count of big-endian
  // length octets. For example, 300 octets give 82 01 2C and 128 give 81 80.
  const size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    // Prepends each low octet while shifting right, so the length octets come out most significant
    // first with no leading zero (300: 2C, then 01 in front).
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes seq(std::initializer_list<Bytes> elements) {
  // Empty elements add nothing, which is how Elements leaves out an optional field or one a test
  // has cleared.
  Bytes contents;
  for (const Bytes& e : elements) contents.insert(contents.end(), e.begin(), e.end());
  return tlv(0x30, contents);
}

Bytes integer(uint64_t v) {
  Bytes b;
  // The do-while emits at least one octet, so zero encodes as 02 01 00.
  do {
    b.insert(b.begin(), static_cast<uint8_t>(v));
    v >>= 8;
  } while (v != 0);
  // A set top bit would read as negative, so a zero goes in front: 128 becomes 02 02 00 80 and
  // 32768 becomes 02 03 00 80 00.
  if (b[0] & 0x80) b.insert(b.begin(), 0);
  return tlv(0x02, b);
}

// The argument is the hex of the encoded contents, not a dotted form.
Bytes oid(const char* hex) { return tlv(0x06, from_hex(hex)); }

// Concatenation, for elements that follow each other.
Bytes cat_bytes(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The contents of an element with a short-form length.
Bytes contents(const Bytes& element) { return Bytes(element.begin() + 2, element.end()); }

const Bytes kPbes2 = oid("2a864886f70d01050d");
const Bytes kPbkdf2 = oid("2a864886f70d01050c");
const Bytes kHmacSha1 = oid("2a864886f70d0207");
const Bytes kHmacSha256 = oid("2a864886f70d0209");
const Bytes kHmacSha512 = oid("2a864886f70d020b");
const Bytes kAes128Cbc = oid("608648016503040102");
const Bytes kAes192Cbc = oid("608648016503040116");
const Bytes kAes256Cbc = oid("60864801650304012a");
// The NULL element, used as AlgorithmIdentifier parameters.
const Bytes kNull = {0x05, 0x00};

// The elements of an EncryptedPrivateKeyInfo, each whole; an empty optional
// one is left out.
struct Elements {
  // PBES2 and PBKDF2 by default. The other fields start empty; make_elements fills all of them
  // except key_length, and except prf for SHA-1.
  Bytes scheme_oid = kPbes2;
  Bytes kdf_oid = kPbkdf2;
  Bytes salt;
  Bytes iterations;
  Bytes key_length;  // optional
  Bytes prf;         // optional
  Bytes cipher_oid;
  Bytes iv;
  Bytes ciphertext;
  Bytes trailer;  // after the ciphertext, inside the outer SEQUENCE

  Bytes assemble() const {
    // Nests the parts as outer SEQUENCE { SEQUENCE { scheme, SEQUENCE { SEQUENCE { kdf, params },
    // SEQUENCE { cipher, iv } } }, ciphertext, trailer }. An empty part simply disappears, so
    // clearing one moves the next element into its place instead of leaving a gap.
    const Bytes kdf_params = seq({salt, iterations, key_length, prf});
    const Bytes algorithm = seq({scheme_oid, seq({seq({kdf_oid, kdf_params}), seq({cipher_oid, iv})})});
    return seq({algorithm, ciphertext, trailer});
  }
};

// A well-formed file holding `padded` (already padded) encrypted under
// kPassphrase, built with the core's PBKDF2 and AES (checked against
// published vectors elsewhere).
Elements make_elements(const Bytes& padded, Pbkdf2Prf prf = Pbkdf2Prf::kHmacSha256, size_t key_size = 32,
                       uint32_t iterations = 3) {
  Elements p;
  // The fixed 16-octet salt and IV make every built file the same from run to run.
  const Bytes salt = from_hex("0102030405060708090a0b0c0d0e0f10"), iv = from_hex("f0e0d0c0b0a090807060504030201000");
  p.salt = tlv(0x04, salt);
  p.iterations = integer(iterations);
  // Only SHA-256 is written out. For SHA-1 the PRF element is left out, which the decoder must
  // read as the default SHA-1.
  if (prf == Pbkdf2Prf::kHmacSha256) p.prf = seq({kHmacSha256, kNull});
  // Any key size other than 16 or 24 gets the AES-256 identifier, so key_size must be 16, 24 or 32
  // for the derived key to match the named cipher.
  p.cipher_oid = key_size == 16 ? kAes128Cbc : key_size == 24 ? kAes192Cbc : kAes256Cbc;
  p.iv = tlv(0x04, iv);
  Bytes key(key_size), ciphertext(padded.size());
  // A failure is only recorded with EXPECT, so the elements are still returned and the caller's
  // status check runs as well.
  EXPECT_TRUE(pbkdf2(prf, kPassphrase.data(), kPassphrase.size(), salt.data(), salt.size(), iterations, key.data(),
                     key.size()));
  AesKey aes;
  EXPECT_TRUE(aes.init(key.data(), key.size()));
  // Encrypts padded.size() / 16 blocks, so padded must already be whole blocks; callers pass pkcs7
  // output or assert size % 16 == 0.
  aes.cbc_encrypt(iv.data(), padded.data(), ciphertext.data(), padded.size() / 16);
  p.ciphertext = tlv(0x04, ciphertext);
  return p;
}

// A DER SEQUENCE of `total` bytes (header included) with varied contents.
// (Not every size is possible: 130 is not, 127 contents octets taking 129
// and 128 taking 131.)
Bytes sequence_of_size(size_t total, uint64_t seed) {
  // Tries each header size from 2 to 6 and keeps the first whose TLV around the remaining octets
  // is exactly total long. For 131, a 2-octet header leaves 129 contents, whose long-form length
  // makes 132. A 3-octet header leaves 128, which gives 131.
  for (size_t header = 2; header <= 6 && header <= total; ++header) {
    if (der_tlv_size(total - header) != total) continue;
    Bytes body(total - header);
    // The body depends only on seed, so a given (total, seed) always yields the same SEQUENCE.
    TestRng rng(seed);
    for (auto& b : body) b = static_cast<uint8_t>(rng.next());
    return tlv(0x30, body);
  }
  // Reached for sizes no header fits, such as 130, and for a total below 2.
  ADD_FAILURE() << "no SEQUENCE is " << total << " octets long";
  return {};
}

Bytes pkcs7(Bytes b) {
  // Always adds 1 to 16 octets, each equal to the count. 70 octets get ten octets of 0x0A (80 in
  // all), and 16 octets get a whole extra block of 0x10.
  const size_t pad = 16 - b.size() % 16;
  b.insert(b.end(), pad, static_cast<uint8_t>(pad));
  return b;
}

// ---------------------------------------------------------------- files from openssl

struct FileCase {
  // The file name under the vectors directory, the status and unsupported part decryption must
  // report, and, for refusals, the name pkcs8_algorithm_name must give for the reported OID.
  const char* file;
  Pkcs8Status status;
  Pkcs8Unsupported unsupported;
  const char* algorithm;  // the name of the unsupported algorithm
};

class OpensslFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(OpensslFiles, DecryptToTheUnencryptedKeyOrNameWhatIsUnsupported) {
  const FileCase& c = GetParam();
  const Bytes der = read_vector(c.file), plain = read_vector("p256_plain.der");
  ASSERT_FALSE(der.empty());
  // Every kOk vector must decrypt to this 138-octet file, and the offset checked below depends on
  // that length.
  ASSERT_EQ(plain.size(), 138u);
  const Decrypted d = decrypt(der, kPassphrase);
  ASSERT_EQ(d.result.status, c.status);
  EXPECT_EQ(d.result.unsupported, c.unsupported);
  if (c.status == Pkcs8Status::kOk) {
    EXPECT_EQ(to_hex(d.plain()), to_hex(plain));
    // Every octet of the buffer after the plaintext must be zero; none may be left as 0xAA or as
    // decrypted padding.
    EXPECT_EQ(to_hex(Bytes(d.out.begin() + 138, d.out.end())), std::string(2 * (der.size() - 138), '0'));
    // A successful result names no algorithm, so its OID is empty.
    EXPECT_EQ(d.result.oid.size, 0u);
  } else {
    // A refusal carries the OID it could not support, and the name table must know that OID.
    const char* name = pkcs8_algorithm_name(d.result.oid);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), c.algorithm);
    EXPECT_EQ(d.out, Bytes(der.size(), 0xAA));  // nothing written
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pkcs8, OpensslFiles,
    ::testing::Values(
        FileCase{"p256_aes256_sha256.der", Pkcs8Status::kOk, Pkcs8Unsupported::kNone, nullptr},
        FileCase{"p256_aes192_sha256.der", Pkcs8Status::kOk, Pkcs8Unsupported::kNone, nullptr},
        FileCase{"p256_aes128_sha1.der", Pkcs8Status::kOk, Pkcs8Unsupported::kNone, nullptr},
        FileCase{"p256_pbes1_sha1_3des.der", Pkcs8Status::kUnsupported, Pkcs8Unsupported::kScheme,
                 "pbeWithSHAAnd3-KeyTripleDES-CBC"},
        FileCase{"p256_scrypt.der", Pkcs8Status::kUnsupported, Pkcs8Unsupported::kKdf, "scrypt"},
        FileCase{"p256_aes256_sha512.der", Pkcs8Status::kUnsupported, Pkcs8Unsupported::kPrf, "hmacWithSHA512"},
        FileCase{"p256_des3.der", Pkcs8Status::kUnsupported, Pkcs8Unsupported::kCipher, "des-ede3-cbc"}),
    [](const ::testing::TestParamInfo<FileCase>& info) {
      // Test names are the file names without their 4-character ".der" suffix.
      const std::string f = info.param.file;
      return f.substr(0, f.size() - 4);
    });

// Each keyed vector is tried under passphrases that are one character short, differently
// capitalized, or empty.
TEST(Pkcs8Decrypt, WrongPassphraseIsReportedAndLeavesNothing) {
  for (const char* file : {"p256_aes256_sha256.der", "p256_aes192_sha256.der", "p256_aes128_sha1.der"}) {
    const Bytes der = read_vector(file);
    ASSERT_FALSE(der.empty());
    for (const Bytes& wrong : {bytes_of("correct horse battery stapl"), bytes_of("Correct horse battery staple"),
                               Bytes{}}) {
      const Decrypted d = decrypt(der, wrong);
      EXPECT_EQ(d.result.status, Pkcs8Status::kWrongPassphrase) << file;
      // Unlike a structural refusal, which leaves 0xAA, a wrong passphrase hands back the whole
      // buffer zeroed.
      EXPECT_EQ(d.out, Bytes(der.size(), 0)) << file;
    }
  }
}

TEST(Pkcs8Decrypt, TheTestBuilderReproducesAnOpensslFile) {
  // The layout the tables below build (and pkcs8_encrypt must write) is
  // OpenSSL's: its -aes256 file rebuilt from its salt, IV and ciphertext
  // (offsets from asn1parse, see the README) is the same file.
  const Bytes der = read_vector("p256_aes256_sha256.der");
  // 239 octets: 95 octets of structure, then 144 of ciphertext, the 138-octet key padded to the
  // next multiple of 16.
  ASSERT_EQ(der.size(), 239u);
  Elements p;
  // An 8-octet salt at octets 35 to 42.
  p.salt = tlv(0x04, Bytes(der.begin() + 35, der.begin() + 43));
  // The count must equal the one openssl wrote, or the INTEGER and so the assembled octets would
  // differ.
  p.iterations = integer(2048);
  // The key length is left out, as in openssl's file, and the PRF is named with NULL parameters.
  p.prf = seq({kHmacSha256, kNull});
  p.cipher_oid = kAes256Cbc;
  // The 16-octet IV at 76 to 91. The ciphertext then starts at 95, after its 3-octet OCTET STRING
  // header (04 81 90 for 144 octets).
  p.iv = tlv(0x04, Bytes(der.begin() + 76, der.begin() + 92));
  p.ciphertext = tlv(0x04, Bytes(der.begin() + 95, der.end()));
  EXPECT_EQ(to_hex(p.assemble()), to_hex(der));
}

// ---------------------------------------------------------------- encrypt

TEST(Pkcs8Encrypt, RoundTripsEveryLengthForm) {
  // Lengths around the block size, and SEQUENCE headers with short, one-,
  // two- and three-octet long-form lengths.
  const Bytes salt(16, 0x5a), iv(16, 0xa5);
  // Each size gets its own seed, so the bodies differ.
  uint64_t seed = 1;
  // Through sequence_of_size, 2 is an empty SEQUENCE, and 15, 16, 17, 31 and 32 straddle block
  // boundaries. 129 is the largest short form (127 contents), while 131 and 258 take one length
  // octet (128 and 255 contents). 260 takes two (256 contents), and 70000 takes three, since its
  // 69995 contents exceed 65535.
  for (size_t total : {2u, 15u, 16u, 17u, 31u, 32u, 129u, 131u, 258u, 260u, 1000u, 70000u}) {
    const Bytes plain = sequence_of_size(total, seed++);
    for (uint32_t iterations : {1u, 1000u}) {
      // The output size depends on the iteration count too, because the count's INTEGER grows with
      // it.
      Bytes out(pkcs8_encrypted_size(plain.size(), iterations));
      ASSERT_TRUE(pkcs8_encrypt(plain.data(), plain.size(), kPassphrase.data(), kPassphrase.size(), iterations,
                                salt.data(), iv.data(), out.data()));
      const Decrypted d = decrypt(out, kPassphrase);
      ASSERT_EQ(d.result.status, Pkcs8Status::kOk) << total << " bytes, " << iterations << " iterations";
      EXPECT_EQ(d.plain(), plain) << total;
      // The same file under another passphrase must be refused as a wrong passphrase.
      EXPECT_EQ(decrypt(out, bytes_of("other")).result.status, Pkcs8Status::kWrongPassphrase) << total;
    }
  }
}

TEST(Pkcs8Encrypt, WritesTheLayoutOpensslWrites) {
  const Bytes plain = read_vector("p256_plain.der");
  // With the salt and IV fixed, everything in the output except the ciphertext is predictable.
  const Bytes salt = from_hex("000102030405060708090a0b0c0d0e0f"), iv = from_hex("101112131415161718191a1b1c1d1e1f");
  auto expected_elements = [&](uint32_t iterations, const Bytes& ciphertext) {
    Elements p;
    p.salt = tlv(0x04, salt);
    p.iterations = integer(iterations);
    p.prf = seq({kHmacSha256, kNull});
    p.cipher_oid = kAes256Cbc;
    p.iv = tlv(0x04, iv);
    p.ciphertext = tlv(0x04, ciphertext);
    return p;
  };
  // Iteration counts whose INTEGER takes one, two and three octets, with and
  // without a leading zero.
  for (uint32_t iterations : {1u, 127u, 128u, 2048u, 32768u}) {
    // Sized for each count: 1 and 127 take one INTEGER octet, 2048 takes 08 00, and 128 and 32768
    // become 00 80 and 00 80 00. Each change of length also changes every enclosing SEQUENCE
    // length.
    Bytes out(pkcs8_encrypted_size(plain.size(), iterations));
    ASSERT_TRUE(pkcs8_encrypt(plain.data(), plain.size(), kPassphrase.data(), kPassphrase.size(), iterations,
                              salt.data(), iv.data(), out.data()));
    // The ciphertext (the last 144 octets) is checked by decrypting it.
    const Bytes ciphertext(out.end() - 144, out.end());
    // The ciphertext is copied from the output, so this compares every structural octet (headers,
    // OIDs, salt, count, IV) with the builder's layout.
    EXPECT_EQ(to_hex(out), to_hex(expected_elements(iterations, ciphertext).assemble())) << iterations;
    EXPECT_EQ(decrypt(out, kPassphrase).plain(), plain) << iterations;
  }
  // Larger counts: the size alone (deriving them belongs elsewhere).
  for (uint32_t iterations : {600000u, 8388608u, kPkcs8MaxIterations}) {
    // For counts too slow to derive here, the size function must still match the length of the
    // assembled layout, whose ciphertext has the true 144-octet length.
    EXPECT_EQ(pkcs8_encrypted_size(plain.size(), iterations),
              expected_elements(iterations, Bytes(144)).assemble().size())
        << iterations;
  }
}

TEST(Pkcs8Encrypt, RefusesBadIterationCountsAndPlaintextsThatAreNotOneSequence) {
  const Bytes salt(16, 1), iv(16, 2);
  const Bytes good = sequence_of_size(40, 9);
  // Big enough for the largest case in both loops, so no refusal can write past it.
  Bytes out(pkcs8_encrypted_size(300, kPkcs8MaxIterations), 0xAA);
  // Zero and one above kPkcs8MaxIterations are refused even with a valid plaintext.
  for (uint32_t iterations : {0u, kPkcs8MaxIterations + 1}) {
    EXPECT_FALSE(pkcs8_encrypt(good.data(), good.size(), kPassphrase.data(), kPassphrase.size(), iterations,
                               salt.data(), iv.data(), out.data()))
        << iterations;
  }
  // None of these plaintexts is exactly one DER SEQUENCE with a minimal definite length.
  const struct {
    const char* name;
    Bytes plain;
  } bad[] = {
      {"empty", {}},
      {"set tag", tlv(0x31, Bytes(10, 7))},
      {"declared length one short", from_hex("3004 0000000000")},
      {"declared length one long", from_hex("3006 0000000000")},
      {"two sequences", from_hex("30020000 30020000")},
      {"non-minimal length", from_hex("30 81 03 000000")},
      {"indefinite length", from_hex("30 80 0000")},
      {"five length octets", from_hex("30 85 0000000003 000000")},
  };
  for (const auto& c : bad) {
    // Refilled for each case, so any zeros seen afterward come from this call.
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_FALSE(pkcs8_encrypt(c.plain.data(), c.plain.size(), kPassphrase.data(), kPassphrase.size(), 1, salt.data(),
                               iv.data(), out.data()))
        << c.name;
    // A refused call must zero the first pkcs8_encrypted_size(plaintext length, 1) octets, the
    // region a successful call would fill.
    const size_t written = pkcs8_encrypted_size(c.plain.size(), 1);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(written)), Bytes(written, 0)) << c.name;
  }
}

TEST(Pkcs8Encrypt, OpensslReadsTheOutput) {
  // Skipped rather than failed where the openssl command is absent.
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  // mkdtemp replaces the XXXXXX in place, so dir then names the directory it created.
  char dir[] = "/tmp/brm_pkcs8_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base(dir);
  auto write = [](const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
  };
  const Bytes plain = read_vector("p256_plain.der");
  const Bytes salt = from_hex("8f5b2a7c4e1d3f6a9b0c2d4e6f8a1b3c"), iv = from_hex("3c1b8a6f4e2d0c9b6a3f1d4e7c2a5b8f");
  Bytes encrypted(pkcs8_encrypted_size(plain.size(), 2048));
  ASSERT_TRUE(pkcs8_encrypt(plain.data(), plain.size(), kPassphrase.data(), kPassphrase.size(), 2048, salt.data(),
                            iv.data(), encrypted.data()));
  // The passphrase file holds the passphrase's octets with no newline after them.
  write(base + "/pass", kPassphrase);
  write(base + "/key.der", encrypted);
  // openssl reads key.der with the passphrase from pass and writes the key unencrypted as DER to
  // plain.der, which must equal the original; its messages go to err.
  const std::string command = "openssl pkcs8 -topk8 -nocrypt -inform DER -in " + base + "/key.der -passin file:" +
                              base + "/pass -outform DER -out " + base + "/plain.der 2>" + base + "/err";
  const int status = std::system(command.c_str());
  std::ifstream f(base + "/plain.der", std::ios::binary);
  const Bytes back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The files and the directory are removed before the checks; std::remove just fails on a file
  // openssl never wrote.
  for (const char* name : {"/pass", "/key.der", "/plain.der", "/err"}) std::remove((base + name).c_str());
  rmdir(dir);
  // A zero status from std::system means the command ran and exited cleanly.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(to_hex(back), to_hex(plain));
}

// ---------------------------------------------------------------- decrypt: structure

struct StructureCase {
  const char* name;
  std::function<void(Elements&)> change;
  Pkcs8Status status;
  Pkcs8Unsupported unsupported = Pkcs8Unsupported::kNone;
};

// 70 octets, so pkcs7 pads it to 80 and the ciphertext is five blocks.
const Bytes kPlain = sequence_of_size(70, 3);

// Each case edits the file make_elements builds (PBKDF2 with HMAC-SHA256, 3 iterations, AES-256).
// kMalformed and kUnsupported refuse the structure itself. kWrongPassphrase marks an edit that
// leaves a valid structure but derives another key, so the decrypted result is refused. Examples
// are SHA-1 by default, an empty salt, 4 iterations, or the AES-128 identifier.
const StructureCase kStructureCases[] = {
    {"as built", [](Elements&) {}, Pkcs8Status::kOk},
    // The PRF and the key length, in every accepted form.
    {"prf sha256 without parameters", [](Elements& p) { p.prf = seq({kHmacSha256}); }, Pkcs8Status::kOk},
    {"key length matching", [](Elements& p) { p.key_length = integer(32); }, Pkcs8Status::kOk},
    {"key length other", [](Elements& p) { p.key_length = integer(16); }, Pkcs8Status::kMalformed},
    {"key length zero", [](Elements& p) { p.key_length = tlv(0x02, {0}); }, Pkcs8Status::kMalformed},
    {"key length after prf", [](Elements& p) { p.prf = cat_bytes(p.prf, integer(32)); }, Pkcs8Status::kMalformed},
    {"prf parameters not null", [](Elements& p) { p.prf = seq({kHmacSha256, tlv(0x04, {})}); },
     Pkcs8Status::kMalformed},
    {"prf null in the indefinite form", [](Elements& p) { p.prf = seq({kHmacSha256, {0x05, 0x80}}); },
     Pkcs8Status::kMalformed},
    {"prf not a sequence", [](Elements& p) { p.prf = kHmacSha256; }, Pkcs8Status::kMalformed},
    {"prf sha1 named with sha256 key", [](Elements& p) { p.prf = seq({kHmacSha1, kNull}); },
     Pkcs8Status::kWrongPassphrase},
    {"prf sha1 by default with sha256 key", [](Elements& p) { p.prf.clear(); }, Pkcs8Status::kWrongPassphrase},
    {"prf unsupported", [](Elements& p) { p.prf = seq({kHmacSha512, kNull}); }, Pkcs8Status::kUnsupported,
     Pkcs8Unsupported::kPrf},
    {"prf empty oid", [](Elements& p) { p.prf = seq({tlv(0x06, {}), kNull}); }, Pkcs8Status::kMalformed},
    // Salt and iteration count.
    {"salt from an algorithm", [](Elements& p) { p.salt = seq({oid("2a864886f70d01050c")}); },
     Pkcs8Status::kUnsupported, Pkcs8Unsupported::kSaltSource},
    {"salt missing", [](Elements& p) { p.salt.clear(); }, Pkcs8Status::kMalformed},
    {"salt empty", [](Elements& p) { p.salt = tlv(0x04, {}); }, Pkcs8Status::kWrongPassphrase},
    {"iterations zero", [](Elements& p) { p.iterations = tlv(0x02, {0x00}); }, Pkcs8Status::kMalformed},
    {"iterations negative", [](Elements& p) { p.iterations = tlv(0x02, {0xFD}); }, Pkcs8Status::kMalformed},
    {"iterations leading zero", [](Elements& p) { p.iterations = tlv(0x02, {0x00, 0x03}); }, Pkcs8Status::kMalformed},
    {"iterations leading ones", [](Elements& p) { p.iterations = tlv(0x02, {0xFF, 0x83}); }, Pkcs8Status::kMalformed},
    {"iterations empty", [](Elements& p) { p.iterations = tlv(0x02, {}); }, Pkcs8Status::kMalformed},
    {"iterations missing", [](Elements& p) { p.iterations.clear(); }, Pkcs8Status::kMalformed},
    {"iterations octet string", [](Elements& p) { p.iterations = tlv(0x04, {0x03}); }, Pkcs8Status::kMalformed},
    {"iterations one more", [](Elements& p) { p.iterations = integer(4); }, Pkcs8Status::kWrongPassphrase},
    {"iterations above the limit", [](Elements& p) { p.iterations = integer(uint64_t{kPkcs8MaxIterations} + 1); },
     Pkcs8Status::kUnsupported, Pkcs8Unsupported::kIterations},
    {"iterations 2^31", [](Elements& p) { p.iterations = integer(uint64_t{1} << 31); }, Pkcs8Status::kUnsupported,
     Pkcs8Unsupported::kIterations},
    {"iterations 2^64", [](Elements& p) { p.iterations = tlv(0x02, from_hex("010000000000000000")); },
     Pkcs8Status::kUnsupported, Pkcs8Unsupported::kIterations},
    // Algorithms and their parameters.
    {"scheme unsupported", [](Elements& p) { p.scheme_oid = oid("2a864886f70d010503"); }, Pkcs8Status::kUnsupported,
     Pkcs8Unsupported::kScheme},
    {"kdf unsupported", [](Elements& p) { p.kdf_oid = oid("2b06010401da47040b"); }, Pkcs8Status::kUnsupported,
     Pkcs8Unsupported::kKdf},
    {"cipher unsupported", [](Elements& p) { p.cipher_oid = oid("608648016503040106"); }, Pkcs8Status::kUnsupported,
     Pkcs8Unsupported::kCipher},
    {"cipher aes128 instead", [](Elements& p) { p.cipher_oid = kAes128Cbc; }, Pkcs8Status::kWrongPassphrase},
    {"cipher oid one octet more", [](Elements& p) { p.cipher_oid = oid("60864801650304012a00"); },
     Pkcs8Status::kUnsupported, Pkcs8Unsupported::kCipher},
    {"iv short", [](Elements& p) { p.iv = tlv(0x04, Bytes(15)); }, Pkcs8Status::kMalformed},
    {"iv long", [](Elements& p) { p.iv = tlv(0x04, Bytes(17)); }, Pkcs8Status::kMalformed},
    {"iv missing", [](Elements& p) { p.iv.clear(); }, Pkcs8Status::kMalformed},
    {"iv null", [](Elements& p) { p.iv = kNull; }, Pkcs8Status::kMalformed},
    {"iv twice", [](Elements& p) { p.iv = cat_bytes(p.iv, p.iv); }, Pkcs8Status::kMalformed},
    {"scheme oid empty", [](Elements& p) { p.scheme_oid = tlv(0x06, {}); }, Pkcs8Status::kMalformed},
    {"scheme oid not an oid", [](Elements& p) { p.scheme_oid = tlv(0x04, from_hex("2a864886f70d01050d")); },
     Pkcs8Status::kMalformed},
    // The ciphertext.
    {"ciphertext empty", [](Elements& p) { p.ciphertext = tlv(0x04, {}); }, Pkcs8Status::kMalformed},
    {"ciphertext not whole blocks",
     [](Elements& p) { p.ciphertext = tlv(0x04, cat_bytes(contents(p.ciphertext), {0})); }, Pkcs8Status::kMalformed},
    {"ciphertext a bit string", [](Elements& p) { p.ciphertext[0] = 0x03; }, Pkcs8Status::kMalformed},
    {"element after the ciphertext", [](Elements& p) { p.trailer = kNull; }, Pkcs8Status::kMalformed},
};

class Pkcs8Structure : public ::testing::TestWithParam<StructureCase> {};

TEST_P(Pkcs8Structure, GivesTheExpectedStatus) {
  const StructureCase& c = GetParam();
  // Built fresh for each case, so no edit leaks into another.
  Elements p = make_elements(pkcs7(kPlain));
  c.change(p);
  const Decrypted d = decrypt(p.assemble(), kPassphrase);
  EXPECT_EQ(d.result.status, c.status);
  EXPECT_EQ(d.result.unsupported, c.unsupported);
  // In a kOk case the plaintext must also come back unchanged.
  if (c.status == Pkcs8Status::kOk) {
    EXPECT_EQ(d.plain(), kPlain);
  }
}

INSTANTIATE_TEST_SUITE_P(Pkcs8, Pkcs8Structure, ::testing::ValuesIn(kStructureCases),
                         [](const ::testing::TestParamInfo<StructureCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // gtest names allow only letters, digits and underscores, so
                             // "iterations 2^31" becomes "iterations_2_31".
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST(Pkcs8Decrypt, AcceptsEveryPrfAndKeySize) {
  // Builds one file per PRF and key size, then decrypts it twice: first as built, then with the
  // PRF written differently and the key length present.
  for (Pbkdf2Prf prf : {Pbkdf2Prf::kHmacSha1, Pbkdf2Prf::kHmacSha256}) {
    for (size_t key_size : {16u, 24u, 32u}) {
      // p is reused across both passes, and the unnamed pass runs first. It therefore still has
      // make_elements' PRF: left out for SHA-1, with NULL parameters for SHA-256.
      Elements p = make_elements(pkcs7(kPlain), prf, key_size);
      for (bool named : {false, true}) {
        // SHA-1 by default or by name; SHA-256 with or without parameters.
        if (named) p.prf = prf == Pbkdf2Prf::kHmacSha1 ? seq({kHmacSha1, kNull}) : seq({kHmacSha256});
        // The key length appears only in the named pass and is cleared otherwise; it always equals
        // key_size, since any other length is malformed.
        p.key_length = named ? integer(key_size) : Bytes{};
        const Decrypted d = decrypt(p.assemble(), kPassphrase);
        ASSERT_EQ(d.result.status, Pkcs8Status::kOk) << key_size << " " << named;
        EXPECT_EQ(d.plain(), kPlain);
      }
    }
  }
}

TEST(Pkcs8Decrypt, NonDerEncodingsAreMalformed) {
  const Bytes good = make_elements(pkcs7(kPlain)).assemble();
  // The built file's contents are 128 to 255 octets, so its outer header is 30 81 LL. body is
  // everything after those 3 octets, and each case wraps it again.
  ASSERT_EQ(good[0], 0x30);
  ASSERT_EQ(good[1], 0x81);  // a one-octet long-form length
  const Bytes body(good.begin() + 3, good.end());
  const struct {
    const char* name;
    Bytes der;
  } cases[] = {
      {"length in two octets", cat_bytes({0x30, 0x82, 0x00, good[2]}, body)},
      {"length in five octets", cat_bytes({0x30, 0x85, 0, 0, 0, 0, good[2]}, body)},
      {"indefinite length", cat_bytes(cat_bytes({0x30, 0x80}, body), {0, 0})},
      {"long form for a short length", cat_bytes({0x30, 0x81, 0x05}, {0x04, 0x03, 1, 2, 3})},
      {"multi-octet tag", cat_bytes({0x3F, 0x10, 0x81, good[2]}, body)},
      {"trailing octet", cat_bytes(good, {0x00})},
      {"trailing element", cat_bytes(good, kNull)},
      {"empty", {}},
      {"only a tag", {0x30}},
      {"not a sequence", tlv(0x31, body)},
  };
  for (const auto& c : cases) {
    const Decrypted d = decrypt(c.der, kPassphrase);
    EXPECT_EQ(d.result.status, Pkcs8Status::kMalformed) << c.name;
    // Non-DER framing is refused before any decryption, so the buffer stays 0xAA.
    EXPECT_EQ(d.out, Bytes(c.der.size(), 0xAA)) << c.name;
  }
}

TEST(Pkcs8Decrypt, EveryTruncationIsMalformed) {
  for (const char* file : {"p256_aes256_sha256.der", "p256_aes128_sha1.der"}) {
    const Bytes der = read_vector(file);
    ASSERT_FALSE(der.empty());
    // Every proper prefix, from empty to one octet short, must be refused as malformed, never read
    // as a shorter file or as a wrong passphrase.
    for (size_t len = 0; len < der.size(); ++len) {
      const Bytes cut(der.begin(), der.begin() + static_cast<long>(len));
      EXPECT_EQ(decrypt(cut, kPassphrase).result.status, Pkcs8Status::kMalformed) << file << " cut to " << len;
    }
  }
}

TEST(Pkcs8Decrypt, NoBitFlipOutsideTheCiphertextAndIvIsAccepted) {
  // CBC without a MAC cannot notice every change of the ciphertext or the
  // IV (a flip there flips plaintext bits); every other octet is either
  // structure, whose change is refused, or the salt and iteration count,
  // whose change derives another key.
  const Bytes der = read_vector("p256_aes128_sha1.der");
  ASSERT_EQ(der.size(), 225u);
  // In the AES-128 vector the IV is octets 62 to 77 and the ciphertext starts at 81, 144 octets
  // before the end.
  const size_t iv_start = 62, iv_end = 78, ciphertext_start = 81;  // see asn1parse in the README
  // The IV's header is 04 10, two octets before it, and the ciphertext's is 04 81 90, three
  // before. These asserts stop the test if the vector's offsets moved.
  ASSERT_EQ(der[iv_start - 2], 0x04);
  ASSERT_EQ(der[ciphertext_start - 3], 0x04);
  // Flips each of the 8 bits of every octet before the ciphertext except the IV's: 65 octets, 520
  // files.
  for (size_t i = 0; i < ciphertext_start; ++i) {
    if (i >= iv_start && i < iv_end) continue;
    for (int bit = 0; bit < 8; ++bit) {
      Bytes changed = der;
      changed[i] ^= static_cast<uint8_t>(1 << bit);
      const Decrypted d = decrypt(changed, kPassphrase);
      ASSERT_NE(d.result.status, Pkcs8Status::kOk) << "octet " << i << " bit " << bit;
      // A wrong-passphrase result zeroes the buffer, so only the other refusals must leave it
      // untouched.
      if (d.result.status != Pkcs8Status::kWrongPassphrase) {
        EXPECT_EQ(d.out, Bytes(der.size(), 0xAA)) << "octet " << i << " bit " << bit;
      }
    }
  }
}

// ---------------------------------------------------------------- decrypt: padding and framing

struct PlaintextCase {
  const char* name;
  Bytes padded;  // what the ciphertext decrypts to
  // Whether decryption must succeed with exactly the octets before the padding.
  bool ok;
};

// The SEQUENCE is seeded with its own size, and the tail octets follow it as the padding under
// test.
Bytes sequence_then(size_t total, std::initializer_list<uint8_t> tail) {
  return cat_bytes(sequence_of_size(total, total), Bytes(tail));
}

// Each refused padding would otherwise leave exactly the SEQUENCE, so the
// padding check alone refuses it; each refused framing comes with valid
// padding.
const PlaintextCase kPlaintextCases[] = {
    {"one octet of padding", sequence_then(15, {1}), true},
    {"two octets of padding", sequence_then(14, {2, 2}), true},
    {"a whole block of padding", pkcs7(sequence_of_size(16, 1)), true},
    {"one-octet long-form length", pkcs7(sequence_of_size(131, 2)), true},
    {"two-octet long-form length", pkcs7(sequence_of_size(300, 3)), true},
    {"padding octet zero", [] { Bytes b = sequence_of_size(32, 4); b.back() = 0; return b; }(), false},
    {"padding octet 17", sequence_then(15, {17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17}),
     false},
    {"padding octet 255", cat_bytes(sequence_of_size(17, 5), Bytes(15, 255)), false},
    {"first of 16 padding octets differs",
     sequence_then(16, {15, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16}), false},
    {"middle padding octet differs", sequence_then(12, {4, 5, 4, 4}), false},
    {"padding octet before the last differs", sequence_then(14, {3, 2}), false},
    {"sequence ends before the padding", sequence_then(14, {0, 1}), false},
    {"sequence runs into the padding",
     [] {
       // A 14-octet SEQUENCE whose last octet is set to 3. With 3, 3 appended, the final three
       // octets are valid padding, and removing them cuts the SEQUENCE one octet short.
       Bytes b = sequence_of_size(14, 6);
       b.back() = 3;  // its last octet becomes padding
       return cat_bytes(b, {3, 3});
     }(),
     false},
    {"set instead of sequence", cat_bytes(tlv(0x31, Bytes(12, 1)), {2, 2}), false},
    {"two sequences", pkcs7(cat_bytes(sequence_of_size(14, 7), from_hex("3000"))), false},
    {"long form for a short length", pkcs7(cat_bytes(from_hex("30810c"), Bytes(12, 1))), false},
    {"two length octets with a leading zero", pkcs7(cat_bytes(from_hex("30820080"), Bytes(128, 1))), false},
    {"three length octets with a leading zero", pkcs7(cat_bytes(from_hex("3083000100"), Bytes(256, 1))), false},
    {"indefinite length", pkcs7(cat_bytes(from_hex("3080"), Bytes(12, 1))), false},
    {"five length octets", pkcs7(cat_bytes(from_hex("30850000000010"), Bytes(16, 1))), false},
    {"all zero", Bytes(32, 0), false},
};

class Pkcs8Plaintext : public ::testing::TestWithParam<PlaintextCase> {};

TEST_P(Pkcs8Plaintext, PaddingAndFramingDecide) {
  const PlaintextCase& c = GetParam();
  // make_elements encrypts only whole blocks.
  ASSERT_EQ(c.padded.size() % 16, 0u);
  const Bytes der = make_elements(c.padded).assemble();
  const Decrypted d = decrypt(der, kPassphrase);
  if (c.ok) {
    ASSERT_EQ(d.result.status, Pkcs8Status::kOk);
    // The expected plaintext is padded minus as many octets as its last octet's value.
    EXPECT_EQ(d.plain(), Bytes(c.padded.begin(), c.padded.end() - c.padded.back()));
  } else {
    // Bad padding and bad framing are both reported as a wrong passphrase with the buffer zeroed,
    // never as malformed.
    EXPECT_EQ(d.result.status, Pkcs8Status::kWrongPassphrase);
    EXPECT_EQ(d.out, Bytes(der.size(), 0));
  }
}

INSTANTIATE_TEST_SUITE_P(Pkcs8, Pkcs8Plaintext, ::testing::ValuesIn(kPlaintextCases),
                         [](const ::testing::TestParamInfo<PlaintextCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace brm::core::test
