// SHA-1 against FIPS 180 examples, HMAC-SHA-1 against RFC 2202, PBKDF2
// against RFC 6070 (HMAC-SHA-1) and the published HMAC-SHA-256 vectors, and
// the fast iteration loop against a direct reading of RFC 8018 built on the
// one-shot HMAC functions.

#include <gtest/gtest.h>

#include <string>

#include "core/pbkdf2.h"
#include "core/sha1.h"
#include "core/sha256.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

class Sha1Vectors : public ::testing::TestWithParam<HashCase> {};

TEST_P(Sha1Vectors, OneShotAndStreamingMatch) {
  const HashCase& c = GetParam();
  uint8_t out[20];
  sha1(c.message.data(), c.message.size(), out);
  EXPECT_EQ(to_hex(out, 20), c.digest);
  // Piece sizes straddle the 64-byte block. 55 bytes plus one padding byte and eight length bytes
  // fill exactly one block, 63, 64 and 65 fall around a block edge, and 1000 exceeds most of the
  // messages.
  for (size_t piece : {1u, 55u, 63u, 64u, 65u, 1000u}) {
    Sha1 ctx;
    // min cuts the last piece to what remains. For the empty message no update runs, and final()
    // alone must give the empty digest.
    for (size_t pos = 0; pos < c.message.size(); pos += piece) {
      ctx.update(c.message.data() + pos, std::min(piece, c.message.size() - pos));
    }
    ctx.final(out);
    EXPECT_EQ(to_hex(out, 20), c.digest) << "piece size " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha1Vectors,
    ::testing::Values(HashCase{"empty", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                      HashCase{"abc", bytes_of("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
                      HashCase{"two_blocks_448_bits",
                               bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                               "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                      HashCase{"million_a", Bytes(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"}),
    [](const ::testing::TestParamInfo<HashCase>& info) { return std::string(info.param.name); });

TEST(HmacSha1, Rfc2202) {
  const struct {
    Bytes key, data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), bytes_of("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      // A key longer than the block is hashed first.
      {Bytes(80, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const auto& c : cases) {
    uint8_t out[20];
    // The output buffer is 20 bytes, the SHA-1 digest size.
    hmac_sha1(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
    EXPECT_EQ(to_hex(out, 20), c.mac);
  }
}

// One published PBKDF2 vector: the PRF, the inputs, the iteration count and the expected output in
// hex.
struct Pbkdf2Case {
  const char* name;
  Pbkdf2Prf prf;
  Bytes password;
  Bytes salt;
  uint32_t iterations;
  const char* derived;  // its length is the output length
};

class Pbkdf2Vectors : public ::testing::TestWithParam<Pbkdf2Case> {};

TEST_P(Pbkdf2Vectors, Matches) {
  const Pbkdf2Case& c = GetParam();
  // The buffer takes its length from the expected hex; 40 hex digits give 20 bytes.
  Bytes out(from_hex(c.derived).size());
  ASSERT_TRUE(pbkdf2(c.prf, c.password.data(), c.password.size(), c.salt.data(), c.salt.size(), c.iterations,
                     out.data(), out.size()));
  EXPECT_EQ(to_hex(out), c.derived);
}

const Bytes kPassword = bytes_of("password"), kSalt = bytes_of("salt");
const Bytes kLongPassword = bytes_of("passwordPASSWORDpassword");
const Bytes kLongSalt = bytes_of("saltSALTsaltSALTsaltSALTsaltSALTsalt");
// These contain NUL bytes, so every length must be passed from size() rather than found by
// scanning for a terminator.
const Bytes kNulPassword = {'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd'}, kNulSalt = {'s', 'a', 0, 'l', 't'};

INSTANTIATE_TEST_SUITE_P(
    Published, Pbkdf2Vectors,
    ::testing::Values(
        // RFC 6070 (the 16,777,216-iteration case is left out for time).
        Pbkdf2Case{"sha1_c1", Pbkdf2Prf::kHmacSha1, kPassword, kSalt, 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        Pbkdf2Case{"sha1_c2", Pbkdf2Prf::kHmacSha1, kPassword, kSalt, 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        Pbkdf2Case{"sha1_c4096", Pbkdf2Prf::kHmacSha1, kPassword, kSalt, 4096,
                   "4b007901b765489abead49d926f721d065a429c1"},
        Pbkdf2Case{"sha1_two_blocks", Pbkdf2Prf::kHmacSha1, kLongPassword, kLongSalt, 4096,
                   "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        Pbkdf2Case{"sha1_nul_bytes", Pbkdf2Prf::kHmacSha1, kNulPassword, kNulSalt, 4096,
                   "56fa6aa75548099dcc37d7f03425e0c3"},
        // The same inputs with HMAC-SHA-256.
        Pbkdf2Case{"sha256_c1", Pbkdf2Prf::kHmacSha256, kPassword, kSalt, 1,
                   "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
        Pbkdf2Case{"sha256_c2", Pbkdf2Prf::kHmacSha256, kPassword, kSalt, 2,
                   "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
        Pbkdf2Case{"sha256_c4096", Pbkdf2Prf::kHmacSha256, kPassword, kSalt, 4096,
                   "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
        Pbkdf2Case{"sha256_two_blocks", Pbkdf2Prf::kHmacSha256, kLongPassword, kLongSalt, 4096,
                   "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        Pbkdf2Case{"sha256_nul_bytes", Pbkdf2Prf::kHmacSha256, kNulPassword, kNulSalt, 4096,
                   "89b69d0516f829893c696226650a8687"},
        // RFC 7914 section 11: two whole output blocks.
        Pbkdf2Case{"sha256_rfc7914", Pbkdf2Prf::kHmacSha256, bytes_of("passwd"), kSalt, 1,
                   "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                   "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"}),
    [](const ::testing::TestParamInfo<Pbkdf2Case>& info) { return std::string(info.param.name); });

// RFC 8018 section 5.2 as written: T_i = U_1 ^ ... ^ U_c with every U_j a
// full HMAC computation.
Bytes reference_pbkdf2(Pbkdf2Prf prf, const Bytes& password, const Bytes& salt, uint32_t iterations, size_t len) {
  // h is the PRF output size, 32 bytes for HMAC-SHA-256 and 20 for HMAC-SHA-1, and it is also the
  // size of each block T_i.
  const size_t h = prf == Pbkdf2Prf::kHmacSha256 ? 32 : 20;
  // Each U_j is a full HMAC keyed with the password.
  auto mac = [&](const Bytes& msg) {
    Bytes out(h);
    if (prf == Pbkdf2Prf::kHmacSha256) {
      hmac_sha256(password.data(), password.size(), msg.data(), msg.size(), out.data());
    } else {
      hmac_sha1(password.data(), password.size(), msg.data(), msg.size(), out.data());
    }
    return out;
  };
  Bytes derived;
  // Blocks are numbered from 1 and computed until at least len bytes exist; 50 bytes with
  // HMAC-SHA-1 take three 20-byte blocks.
  for (uint32_t i = 1; derived.size() < len; ++i) {
    Bytes msg = salt;
    // Appends INT(i), the block index as four big-endian bytes: i = 1 adds 00 00 00 01.
    for (int s = 24; s >= 0; s -= 8) msg.push_back(static_cast<uint8_t>(i >> s));
    // U_1 = PRF(salt || INT(i)). t starts as U_1 and collects the XOR of every later U_j.
    Bytes u = mac(msg), t = u;
    // Runs iterations - 1 more rounds, each feeding the previous U into the next MAC.
    for (uint32_t j = 1; j < iterations; ++j) {
      u = mac(u);
      for (size_t k = 0; k < h; ++k) t[k] ^= u[k];
    }
    derived.insert(derived.end(), t.begin(), t.end());
  }
  // Drops the surplus of the last block, for example cutting 60 bytes to 50.
  derived.resize(len);
  return derived;
}

TEST(Pbkdf2, MatchesDirectReadingOnVariedInputs) {
  // Passwords around and beyond the 64-byte block (hashed first), empty
  // salts and passwords, output lengths that end mid-block.
  TestRng rng(61);
  for (int trial = 0; trial < 120; ++trial) {
    // Odd trials use HMAC-SHA-256 and even trials use HMAC-SHA-1.
    const Pbkdf2Prf prf = trial % 2 ? Pbkdf2Prf::kHmacSha256 : Pbkdf2Prf::kHmacSha1;
    // The first eight trials fix the password lengths 0, 20, 40, 60, 80, 100, 120 and 0, around
    // and past the 64-byte block. Later trials draw a random length below 150.
    const size_t password_len = trial < 8 ? trial * 20 % 140 : rng.next() % 150;
    Bytes password(password_len), salt(rng.next() % 40);
    for (auto& b : password) b = static_cast<uint8_t>(rng.next());
    for (auto& b : salt) b = static_cast<uint8_t>(rng.next());
    // Iteration counts from 1 to 40 keep the direct reading quick, since it runs a full HMAC for
    // every iteration.
    const uint32_t iterations = 1 + static_cast<uint32_t>(rng.next() % 40);
    // Output lengths from 1 to 100 often end partway through a block.
    const size_t len = 1 + rng.next() % 100;
    Bytes out(len);
    ASSERT_TRUE(pbkdf2(prf, password.data(), password.size(), salt.data(), salt.size(), iterations, out.data(), len));
    // Comparing as hex prints both outputs on a mismatch, along with the trial's parameters.
    ASSERT_EQ(to_hex(out), to_hex(reference_pbkdf2(prf, password, salt, iterations, len)))
        << "trial " << trial << " password " << password_len << " salt " << salt.size() << " c " << iterations;
  }
}

TEST(Pbkdf2, RefusesZeroIterations) {
  // The pre-filled bytes show whether the refused call left the output untouched.
  uint8_t out[4] = {1, 2, 3, 4};
  // A count of zero iterations must be rejected with false.
  EXPECT_FALSE(pbkdf2(Pbkdf2Prf::kHmacSha256, kPassword.data(), kPassword.size(), kSalt.data(), kSalt.size(), 0, out,
                      sizeof out));
  EXPECT_EQ(to_hex(out, 4), "01020304");
}

}  // namespace
}  // namespace brm::core::test
