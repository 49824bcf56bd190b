// The nonce generator's HMAC-DRBG against a transcription of RFC 6979
// section 3.2 built on the one-shot hmac_sha256, including the K and V
// update after a rejected candidate (step h.3), which the published vectors
// never reach.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/rfc6979_drbg.h"
#include "core/sha256.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

// The steps exactly as written, one full HMAC per call.
struct ReferenceDrbg {
  Bytes32 k{}, v{};

  Bytes32 mac(const Bytes& msg) const {
    Bytes32 out;
    hmac_sha256(k.data(), k.size(), msg.data(), msg.size(), out.data());
    return out;
  }
  static Bytes cat(const Bytes32& v, std::initializer_list<Bytes> parts) {
    Bytes out(v.begin(), v.end());
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  }

  ReferenceDrbg(const Bytes32& x, const Bytes32& h1) {
    const Bytes xb(x.begin(), x.end()), hb(h1.begin(), h1.end());
    v.fill(0x01);                            // b
    k.fill(0x00);                            // c
    k = mac(cat(v, {{0x00}, xb, hb}));       // d
    v = mac(cat(v, {}));                     // e
    k = mac(cat(v, {{0x01}, xb, hb}));       // f
    v = mac(cat(v, {}));                     // g
  }
  Bytes32 next() {
    v = mac(cat(v, {}));                     // h.2
    return v;
  }
  void reject() {
    k = mac(cat(v, {{0x00}}));               // h.3
    v = mac(cat(v, {}));
  }
};

TEST(Rfc6979Drbg, MatchesTheStepsAsWritten) {
  TestRng rng(31);
  for (int trial = 0; trial < 20; ++trial) {
    const Bytes32 x = rng.bytes32(), h1 = rng.bytes32();
    ReferenceDrbg ref(x, h1);
    Rfc6979Drbg drbg;
    drbg.init(x.data(), h1.data());
    // A pattern of outputs and rejections; every candidate must agree.
    for (bool reject : {false, true, false, false, true, true, false}) {
      Bytes32 t;
      drbg.next(t.data());
      ASSERT_EQ(to_hex(t), to_hex(ref.next())) << "trial " << trial;
      if (reject) {
        drbg.reject();
        ref.reject();
      }
    }
  }
}

}  // namespace
}  // namespace brm::core::test
