// SHA-256 against FIPS 180 examples, HMAC-SHA-256 against RFC 4231, and the
// streaming interfaces against the one-shot functions.

#include <gtest/gtest.h>

#include <string>

#include "core/sha256.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

class Sha256Vectors : public ::testing::TestWithParam<HashCase> {};

// Each HashCase from the Fips180 instantiation below runs through this test and the streaming one,
// so every vector is checked both ways.
TEST_P(Sha256Vectors, OneShotMatches) {
  const HashCase& c = GetParam();
  uint8_t out[32];
  sha256(c.message.data(), c.message.size(), out);
  // to_hex writes lowercase digits, so the expected digests in the table must be lowercase too.
  EXPECT_EQ(to_hex(out, 32), c.digest);
}

TEST_P(Sha256Vectors, StreamingInUnevenPiecesMatches) {
  // Piece sizes straddle the 64-byte block boundary in different ways.
  const HashCase& c = GetParam();
  // For each piece size the whole message is fed again into a fresh context; the empty message
  // makes no update call at all, so final alone must give the empty digest.
  for (size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 1000u}) {
    Sha256 ctx;
    ctx.init();
    for (size_t pos = 0; pos < c.message.size(); pos += piece) {
      // The last piece is the remainder: a 56-byte message in pieces of 55 becomes one update of
      // 55 bytes, then one of 1.
      const size_t len = std::min(piece, c.message.size() - pos);
      ctx.update(c.message.data() + pos, len);
    }
    uint8_t out[32];
    ctx.final(out);
    EXPECT_EQ(to_hex(out, 32), c.digest) << "piece size " << piece;
  }
}

// The lambda names each test after HashCase::name, so names must be unique and use only letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256Vectors,
    ::testing::Values(
        HashCase{"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        HashCase{"abc", bytes_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        HashCase{"two_blocks_448_bits", bytes_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                 "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        HashCase{"million_a", Bytes(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // 55 and 56 bytes: the last length that fits the padding in one
        // block, and the first that needs a second block.
        HashCase{"55_bytes", Bytes(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        HashCase{"56_bytes", Bytes(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"}),
    [](const ::testing::TestParamInfo<HashCase>& info) { return std::string(info.param.name); });

// One HMAC vector: raw key and data bytes, and the expected 32-byte tag as lowercase hex.
struct HmacCase {
  const char* name;
  Bytes key;
  Bytes data;
  const char* mac;
};

class HmacSha256Vectors : public ::testing::TestWithParam<HmacCase> {};

TEST_P(HmacSha256Vectors, OneShotMatches) {
  const HmacCase& c = GetParam();
  uint8_t out[32];
  hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out);
  EXPECT_EQ(to_hex(out, 32), c.mac);
}

TEST_P(HmacSha256Vectors, StreamingAndCopiedContextMatch) {
  const HmacCase& c = GetParam();
  HmacSha256 keyed;
  keyed.init(c.key.data(), c.key.size());
  // A copy of a keyed context must behave like a fresh one (the nonce
  // generator relies on this), and byte-by-byte updates like one update.
  HmacSha256 copy = keyed;
  for (uint8_t byte : c.data) copy.update(&byte, 1);
  uint8_t out[32];
  // The copy is finalised before keyed is updated, so if the copy shared buffers with keyed, the
  // check on keyed below would fail.
  copy.final(out);
  EXPECT_EQ(to_hex(out, 32), c.mac);
  keyed.update(c.data.data(), c.data.size());
  // out is overwritten here, so the second comparison checks only keyed's result.
  keyed.final(out);
  EXPECT_EQ(to_hex(out, 32), c.mac);
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HmacSha256Vectors,
    ::testing::Values(
        HmacCase{"case1", Bytes(20, 0x0b), bytes_of("Hi There"),
                 "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HmacCase{"case2", bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
                 "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HmacCase{"case3", Bytes(20, 0xaa), Bytes(50, 0xdd),
                 "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HmacCase{"case4", from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
                 "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Keys longer than the block size are hashed first.
        HmacCase{"case6", Bytes(131, 0xaa), bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
                 "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HmacCase{"case7", Bytes(131, 0xaa),
                 bytes_of("This is a test using a larger than block-size key and a larger than block-size data. "
                          "The key needs to be hashed before being used by the HMAC algorithm."),
                 "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"}),
    [](const ::testing::TestParamInfo<HmacCase>& info) { return std::string(info.param.name); });

// The "xyz" digest is discarded; the second digest must equal the "abc" vector, which fails if any
// byte count or buffered input from the first message survives init.
TEST(Sha256Context, ReinitAfterFinalStartsOver) {
  Sha256 ctx;
  ctx.init();
  ctx.update(reinterpret_cast<const uint8_t*>("xyz"), 3);
  uint8_t first[32];
  ctx.final(first);
  ctx.init();
  ctx.update(reinterpret_cast<const uint8_t*>("abc"), 3);
  uint8_t second[32];
  ctx.final(second);
  EXPECT_EQ(to_hex(second, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Wiping 32 bytes at offset 4 must zero exactly buf[4] to buf[35] and leave the four bytes on each
// side untouched, so an overrun or a short wipe at either end shows.
TEST(SecureWipe, ZeroesTheBuffer) {
  uint8_t buf[40];
  // Values 1 to 40 mean no byte starts out zero, so a skipped wipe cannot pass.
  for (int i = 0; i < 40; ++i) buf[i] = static_cast<uint8_t>(i + 1);
  secure_wipe(buf + 4, 32);
  for (int i = 0; i < 40; ++i) {
    if (i >= 4 && i < 36) {
      EXPECT_EQ(buf[i], 0) << i;
    } else {
      // Bytes outside the window keep their i + 1 values.
      EXPECT_EQ(buf[i], i + 1) << i;
    }
  }
}

}  // namespace
}  // namespace brm::core::test
