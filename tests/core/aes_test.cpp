// AES against the FIPS 197 examples (key expansion, Appendix A; one block,
// Appendix C) and the CBC examples of NIST SP 800-38A (F.2.1 to F.2.6),
// for the three key sizes. This runs on whichever implementation is
// selected (twice, see CMakeLists.txt); cpu_impl_test.cpp compares the two
// directly.

#include <gtest/gtest.h>

#include <string>

#include "core/aes.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

// One FIPS 197 Appendix C example, as hex text; `name` becomes the suffix of the test's name.
struct BlockCase {
  const char* name;
  const char* key;
  const char* plaintext;
  const char* ciphertext;
};

class AesBlockVectors : public ::testing::TestWithParam<BlockCase> {};

TEST_P(AesBlockVectors, EncryptsAndDecrypts) {
  const BlockCase& c = GetParam();
  const Bytes key = from_hex(c.key), plain = from_hex(c.plaintext);
  AesKey aes;
  ASSERT_TRUE(aes.init(key.data(), key.size()));
  // Rounds follow from the key length in bytes: 16 gives 16/4 + 6 = 10, 24 gives 12, 32 gives 14.
  EXPECT_EQ(aes.rounds(), static_cast<int>(key.size() / 4 + 6));
  Bytes out(16);
  aes.encrypt_block(plain.data(), out.data());
  EXPECT_EQ(to_hex(out), c.ciphertext);
  // Same buffer for input and output, so this also checks that decryption may overwrite its own
  // input.
  aes.decrypt_block(out.data(), out.data());  // in place
  EXPECT_EQ(to_hex(out), c.plaintext);
}

// The lambda names each instance after its case, for example
// Fips197/AesBlockVectors.EncryptsAndDecrypts/aes128.
INSTANTIATE_TEST_SUITE_P(
    Fips197, AesBlockVectors,
    ::testing::Values(BlockCase{"aes128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
                                "69c4e0d86a7b0430d8cdb78070b4c55a"},
                      BlockCase{"aes192", "000102030405060708090a0b0c0d0e0f1011121314151617",
                                "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
                      BlockCase{"aes256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                                "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"}),
    [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.name); });

struct CbcCase {
  const char* name;
  const char* key;
  const char* ciphertext;
  // Holds the ciphertext of all four blocks; the spaces only split it into blocks.
  const char* last_round_key;  // FIPS 197 Appendix A: the last four words of the schedule
};

// SP 800-38A F.2: every key size with the same IV and four-block plaintext.
constexpr const char* kCbcIv = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kCbcPlaintext =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";

class AesCbcVectors : public ::testing::TestWithParam<CbcCase> {};

TEST_P(AesCbcVectors, KeyScheduleMatches) {
  const CbcCase& c = GetParam();
  const Bytes key = from_hex(c.key);
  AesKey aes;
  ASSERT_TRUE(aes.init(key.data(), key.size()));
  // The schedule starts with the key itself.
  EXPECT_EQ(to_hex(aes.round_keys(), key.size()), to_hex(key));
  // The schedule holds rounds + 1 keys of 16 bytes, so the last starts at 16 * rounds: byte 160
  // for a 16-byte key, 224 for a 32-byte key.
  EXPECT_EQ(to_hex(aes.round_keys() + 16 * aes.rounds(), 16), c.last_round_key);
}

TEST_P(AesCbcVectors, EncryptsAndDecrypts) {
  const CbcCase& c = GetParam();
  const Bytes key = from_hex(c.key), iv = from_hex(kCbcIv), plain = from_hex(kCbcPlaintext);
  AesKey aes;
  ASSERT_TRUE(aes.init(key.data(), key.size()));
  Bytes out(plain.size());
  // Four 16-byte blocks, the whole 64-byte plaintext.
  aes.cbc_encrypt(iv.data(), plain.data(), out.data(), 4);
  // The expected text goes through from_hex and to_hex so it is compared in the same form as the
  // output, without its block-separating spaces.
  EXPECT_EQ(to_hex(out), to_hex(from_hex(c.ciphertext)));
  Bytes back(out.size());
  aes.cbc_decrypt(iv.data(), out.data(), back.data(), 4);
  EXPECT_EQ(to_hex(back), to_hex(plain));
}

TEST_P(AesCbcVectors, InPlaceAndPiecewiseMatchWhole) {
  // CBC in place, and as a run of single-block calls each taking the
  // previous ciphertext block as its IV.
  const CbcCase& c = GetParam();
  const Bytes key = from_hex(c.key), iv = from_hex(kCbcIv), expected = from_hex(c.ciphertext);
  AesKey aes;
  ASSERT_TRUE(aes.init(key.data(), key.size()));
  Bytes buf = from_hex(kCbcPlaintext);
  aes.cbc_encrypt(iv.data(), buf.data(), buf.data(), 4);
  EXPECT_EQ(to_hex(buf), to_hex(expected));
  aes.cbc_decrypt(iv.data(), buf.data(), buf.data(), 4);
  EXPECT_EQ(to_hex(buf), to_hex(from_hex(kCbcPlaintext)));

  // The IV of each block is taken from `expected`, not from `pieces`, because `pieces` is
  // decrypted in place; for i = 2 the chain is bytes 16 to 31 of the ciphertext, for i = 0 the
  // original IV.
  Bytes pieces = expected;
  for (int i = 3; i >= 0; --i) {
    const uint8_t* chain = i == 0 ? iv.data() : expected.data() + 16 * (i - 1);
    aes.cbc_decrypt(chain, pieces.data() + 16 * i, pieces.data() + 16 * i, 1);
  }
  EXPECT_EQ(to_hex(pieces), to_hex(from_hex(kCbcPlaintext)));
}

INSTANTIATE_TEST_SUITE_P(
    Sp800_38a, AesCbcVectors,
    ::testing::Values(CbcCase{"aes128", "2b7e151628aed2a6abf7158809cf4f3c",
                              "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
                              "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7",
                              "d014f9a8c9ee2589e13f0cc8b6630ca6"},
                      CbcCase{"aes192", "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                              "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
                              "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd",
                              "e98ba06f448c773c8ecc720401002202"},
                      CbcCase{"aes256", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                              "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
                              "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b",
                              "fe4890d1e6188d0b046df344706c631e"}),
    [](const ::testing::TestParamInfo<CbcCase>& info) { return std::string(info.param.name); });

// Each pass first loads a valid key, so a refused length is seen to wipe what was there: rounds
// back to 0 and all 240 schedule bytes (15 round keys, enough for a 32-byte key) zero, which as
// hex is 480 '0' characters.
TEST(AesKey, RefusesOtherKeyLengthsAndClears) {
  const Bytes key(40, 0x5a);
  AesKey aes;
  for (size_t len : {0u, 1u, 15u, 17u, 23u, 25u, 31u, 33u, 40u}) {
    ASSERT_TRUE(aes.init(key.data(), 16));
    EXPECT_FALSE(aes.init(key.data(), len)) << len;
    EXPECT_EQ(aes.rounds(), 0) << len;
    EXPECT_EQ(to_hex(aes.round_keys(), 16 * 15), std::string(2 * 16 * 15, '0')) << len;
  }
  // A 32-byte key fills the longest schedule, so clear() is checked over all 240 bytes.
  ASSERT_TRUE(aes.init(key.data(), 32));
  aes.clear();
  EXPECT_EQ(aes.rounds(), 0);
  EXPECT_EQ(to_hex(aes.round_keys(), 16 * 15), std::string(2 * 16 * 15, '0'));
}

}  // namespace
}  // namespace brm::core::test
