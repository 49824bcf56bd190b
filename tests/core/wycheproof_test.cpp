// ECDSA P-256 / SHA-256 verification against the Wycheproof vectors in the
// IEEE P1363 (raw r || s) encoding. The file path comes from the build
// (BRM_WYCHEPROOF_P1363).
//
// Each vector becomes its own test case. "valid" must verify, "invalid" must
// not; "acceptable" vectors (none in the current file) may go either way
// and are only reported. A signature that is not 64 bytes, or a public key
// coordinate wider than 32 bytes, is rejected before the core is called,
// which is what the library's callers do.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/p256.h"
#include "core/sha256.h"
#include "mini_json.h"
#include "test_util.h"

#ifndef BRM_WYCHEPROOF_P1363
#error "BRM_WYCHEPROOF_P1363 must name the Wycheproof ecdsa_secp256r1_sha256_p1363_test.json file"
#endif

namespace brm::core::test {
namespace {

struct WycheproofCase {
  int id = 0;
  std::string comment;
  std::string result;  // valid / invalid / acceptable
  Bytes wx, wy, msg, sig;
};

struct WycheproofFile {
  bool loaded = false;
  int declared_tests = 0;
  std::vector<WycheproofCase> cases;
};

const WycheproofFile& wycheproof_file() {
  static const WycheproofFile file = [] {
    WycheproofFile f;
    std::ifstream in(BRM_WYCHEPROOF_P1363);
    if (!in) return f;
    std::stringstream text;
    text << in.rdbuf();
    const std::string content = text.str();
    Json root;
    if (!JsonParser(content).parse(root)) return f;
    f.loaded = true;
    f.declared_tests = static_cast<int>(root["numberOfTests"].number);
    for (const Json& group : root["testGroups"].items) {
      const Json& key = group["publicKey"];
      for (const Json& t : group["tests"].items) {
        WycheproofCase c;
        c.id = static_cast<int>(t["tcId"].number);
        c.comment = t["comment"].string;
        c.result = t["result"].string;
        c.wx = from_hex(key["wx"].string);
        c.wy = from_hex(key["wy"].string);
        c.msg = from_hex(t["msg"].string);
        c.sig = from_hex(t["sig"].string);
        f.cases.push_back(std::move(c));
      }
    }
    return f;
  }();
  return file;
}

// Strips leading zero bytes and left-pads to 32; false if wider than 32.
bool to_32(const Bytes& in, Bytes32& out) {
  size_t start = 0;
  while (start < in.size() && in[start] == 0) ++start;
  if (in.size() - start > 32) return false;
  out.fill(0);
  std::copy(in.begin() + static_cast<long>(start), in.end(), out.end() - static_cast<long>(in.size() - start));
  return true;
}

bool verify_case(const WycheproofCase& c) {
  Bytes32 qx, qy;
  if (!to_32(c.wx, qx) || !to_32(c.wy, qy)) return false;
  if (c.sig.size() != 64) return false;
  uint8_t hash[32];
  sha256(c.msg.data(), c.msg.size(), hash);
  return ecdsa_p256_verify_vartime(hash, c.sig.data(), qx.data(), qy.data());
}

TEST(WycheproofFile, LoadsEveryDeclaredVector) {
  const WycheproofFile& f = wycheproof_file();
  ASSERT_TRUE(f.loaded) << "cannot read or parse " << BRM_WYCHEPROOF_P1363;
  EXPECT_EQ(static_cast<int>(f.cases.size()), f.declared_tests);
  int valid = 0, invalid = 0, acceptable = 0;
  for (const auto& c : f.cases) {
    valid += c.result == "valid";
    invalid += c.result == "invalid";
    acceptable += c.result == "acceptable";
  }
  std::printf("Wycheproof P1363 vectors: %d valid, %d invalid, %d acceptable\n", valid, invalid, acceptable);
}

class Wycheproof : public ::testing::TestWithParam<WycheproofCase> {};

TEST_P(Wycheproof, VerdictMatches) {
  const WycheproofCase& c = GetParam();
  const bool accepted = verify_case(c);
  if (c.result == "valid") {
    EXPECT_TRUE(accepted) << c.comment;
  } else if (c.result == "invalid") {
    EXPECT_FALSE(accepted) << c.comment;
  } else {
    RecordProperty("acceptable_verdict", accepted ? "accepted" : "rejected");
  }
}

INSTANTIATE_TEST_SUITE_P(EcdsaP256Sha256P1363, Wycheproof, ::testing::ValuesIn(wycheproof_file().cases),
                         [](const ::testing::TestParamInfo<WycheproofCase>& info) {
                           return "tc" + std::to_string(info.param.id);
                         });

}  // namespace
}  // namespace brm::core::test
