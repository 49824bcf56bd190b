// ECDSA signing and verification, and the RFC 6979 nonce generator.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/p256.h"
#include "core/sha256.h"
#include "ref_bignum.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

// RFC 6979 appendix A.2.5: the P-256 key pair.
const char* const kRfcD = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
const char* const kRfcUx = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
const char* const kRfcUy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

// Hashes the bytes of s with SHA-256, giving the 32-byte message hash that the RFC cases sign.
Bytes32 sha256_of(const std::string& s) {
  Bytes32 h;
  sha256(reinterpret_cast<const uint8_t*>(s.data()), s.size(), h.data());
  return h;
}

// Wraps the nonce generator for a hash of any length len, so tests can pass hashes shorter or
// longer than 32 bytes.
Bytes32 nonce(const Bytes32& d, const uint8_t* hash, size_t len) {
  Bytes32 k;
  rfc6979_nonce_p256_sha256(d.data(), hash, len, k.data());
  return k;
}

// Pairs the signer's status with its 64-byte output, read by the tests as r in the first 32 bytes
// and s in the last 32.
struct Signature {
  Status status;
  std::array<uint8_t, 64> sig;
};

Signature sign(const Bytes32& d, const Bytes32& hash, const Bytes32& k) {
  Signature out;
  // Pre-filling with 0xAA lets FailureStatusesZeroTheSignature see that a failing call overwrote
  // all 64 bytes with zeros rather than leaving them as they were.
  out.sig.fill(0xAA);
  out.status = ecdsa_p256_sign(d.data(), hash.data(), k.data(), out.sig.data());
  return out;
}

bool verify(const Bytes32& hash, const std::array<uint8_t, 64>& sig, const Bytes32& qx, const Bytes32& qy) {
  return ecdsa_p256_verify_vartime(hash.data(), sig.data(), qx.data(), qy.data());
}

Ref half_n() {
  Ref h = ref_n();
  // Shifts the multi-word value right by one bit. Each 32-bit word drops its low bit and takes the
  // low bit of the next higher word into bit 31, and the top word takes a zero. Since n is odd,
  // the result is the largest s a low-s signature may have.
  for (int i = 0; i < 8; ++i) h.w[i] = (h.w[i] >> 1) | (i + 1 < 8 ? h.w[i + 1] << 31 : 0);
  return h;  // (n - 1) / 2
}

struct RfcCase {
  const char* message;
  const char* k;
  const char* r;
  const char* s;  // as printed in the RFC (may be high)
};

class Rfc6979Vectors : public ::testing::TestWithParam<RfcCase> {};

// The nonce generated from the RFC key and SHA-256 of the message must equal the RFC's k exactly.
TEST_P(Rfc6979Vectors, NonceMatches) {
  const RfcCase& c = GetParam();
  const Bytes32 h = sha256_of(c.message);
  EXPECT_EQ(to_hex(nonce(b32(kRfcD), h.data(), h.size())), to_hex(b32(c.k)));
}

TEST_P(Rfc6979Vectors, SignatureMatchesInLowSForm) {
  const RfcCase& c = GetParam();
  const Bytes32 h = sha256_of(c.message);
  const Signature sig = sign(b32(kRfcD), h, b32(c.k));
  ASSERT_EQ(sig.status, Status::kOk);
  EXPECT_EQ(to_hex(sig.sig.data(), 32), to_hex(b32(c.r)));
  // The signer emits the low form of s, so an RFC s above (n - 1) / 2 is replaced by 0 - s mod n,
  // which is n - s, before comparing.
  Ref s = ref_hex(c.s);
  if (ref_cmp(s, half_n()) > 0) s = ref_sub_mod(ref_small(0), s, ref_n());
  EXPECT_EQ(to_hex(sig.sig.data() + 32, 32), to_hex(ref_to_bytes(s)));
}

TEST_P(Rfc6979Vectors, BothSFormsVerify) {
  const RfcCase& c = GetParam();
  const Bytes32 h = sha256_of(c.message);
  std::array<uint8_t, 64> sig;
  const Bytes32 r = b32(c.r);
  const Bytes32 s = b32(c.s);
  // Both s and n - s must be accepted for the same r, so the verifier does not enforce the low-s
  // form even though the signer produces it.
  const Bytes32 s_neg = ref_to_bytes(ref_sub_mod(ref_small(0), ref_from_bytes(s), ref_n()));
  std::memcpy(sig.data(), r.data(), 32);
  std::memcpy(sig.data() + 32, s.data(), 32);
  EXPECT_TRUE(verify(h, sig, b32(kRfcUx), b32(kRfcUy)));
  std::memcpy(sig.data() + 32, s_neg.data(), 32);
  EXPECT_TRUE(verify(h, sig, b32(kRfcUx), b32(kRfcUy)));
}

// The RFC's two P-256/SHA-256 cases; the lambda names each instance after its message.
INSTANTIATE_TEST_SUITE_P(
    P256Sha256, Rfc6979Vectors,
    ::testing::Values(RfcCase{"sample", "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
                              "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
                              "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
                      RfcCase{"test", "D16B6AE827F17175E040871A1C7EC3500192C4C92677336EC2537ACAEE0008E0",
                              "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
                              "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"}),
    [](const ::testing::TestParamInfo<RfcCase>& info) { return std::string(info.param.message); });

TEST(Rfc6979Nonce, HashIsReducedModNNotTruncated) {
  const Bytes32 d = b32(kRfcD);
  // A fixed seed keeps the random hash bytes the same on every run.
  TestRng rng(9);
  // Hashes of several lengths; each must give the nonce of (hash mod n) as
  // a 32-byte value.
  for (size_t len : {0u, 1u, 20u, 33u, 40u, 64u}) {
    Bytes h(len);
    for (auto& byte : h) byte = static_cast<uint8_t>(rng.next());
    // Setting the top bit makes every hash of 33 or more bytes exceed n, so reducing it and
    // keeping only its leading 32 bytes give different values. The 1- and 20-byte hashes check
    // that short input is taken as a small integer.
    if (len > 0) h[0] |= 0x80;
    Ref reduced;
    for (uint8_t byte : h) {
      // Horner's rule over the big-endian bytes. For bytes {0x01, 0x02}, reduced goes 0, then 1,
      // then 1·256 + 2 = 258, all mod n.
      reduced = ref_add_mod(ref_mul_mod(reduced, ref_small(256), ref_n()), ref_small(byte), ref_n());
    }
    const Bytes32 h32 = ref_to_bytes(reduced);
    // The nonce from the raw hash must equal the nonce from its reduced 32-byte encoding.
    EXPECT_EQ(to_hex(nonce(d, h.data(), h.size())), to_hex(nonce(d, h32.data(), 32))) << "length " << len;
  }
  // A 32-byte hash at or above n is reduced too: H and H - n agree, while
  // H and H - 1 do not.
  const Bytes32 high = b32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  const Bytes32 high_minus_n = b32("00000000FFFFFFFF00000000000000004319055258E8617B0C46353D039CDAAE");
  const Bytes32 other = b32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE");
  // Equal nonces for high and high_minus_n show that a 32-byte input is reduced mod n. The
  // differing nonce for other shows that distinct inputs are not collapsed together.
  EXPECT_EQ(to_hex(nonce(d, high.data(), 32)), to_hex(nonce(d, high_minus_n.data(), 32)));
  EXPECT_NE(to_hex(nonce(d, high.data(), 32)), to_hex(nonce(d, other.data(), 32)));
}

TEST(Rfc6979Nonce, DependsOnKeyAndIsInRange) {
  const Bytes32 h = sha256_of("sample");
  TestRng rng(10);
  for (int i = 0; i < 8; ++i) {
    // Random private keys are reduced mod n so they lie in the scalar range.
    const Bytes32 d = ref_to_bytes(ref_mod(ref_from_bytes(rng.bytes32()), ref_n()));
    const Bytes32 k = nonce(d, h.data(), h.size());
    // The nonce must be a nonzero scalar below n, and must repeat for the same key and hash.
    EXPECT_TRUE(p256_less_than_n_vartime(k.data()));
    EXPECT_NE(k, Bytes32{});
    EXPECT_EQ(k, nonce(d, h.data(), h.size()));  // deterministic
  }
  // Keys 1 and 2 with the same hash must give different nonces, which shows that the key feeds the
  // generator.
  const Bytes32 d1 = small_b32(1), d2 = small_b32(2);
  EXPECT_NE(nonce(d1, h.data(), 32), nonce(d2, h.data(), 32));
}

TEST(EcdsaSign, RandomKeysProduceLowSSignaturesThatVerify) {
  TestRng rng(11);
  const Ref half = half_n();
  for (int i = 0; i < 16; ++i) {
    const Bytes32 d = ref_to_bytes(ref_mod(ref_from_bytes(rng.bytes32()), ref_n()));
    const Bytes32 h = rng.bytes32();
    Bytes32 qx, qy;
    // The public key Q = d·G is derived from the random key so that verification has a matching
    // key.
    ASSERT_EQ(p256_scalar_base_mult(d.data(), qx.data(), qy.data()), Status::kOk);
    const Bytes32 k = nonce(d, h.data(), h.size());
    const Signature sig = sign(d, h, k);
    ASSERT_EQ(sig.status, Status::kOk);
    Bytes32 s;
    std::memcpy(s.data(), sig.sig.data() + 32, 32);
    // Low-s rule: the signer's s must be at most (n - 1) / 2.
    EXPECT_LE(ref_cmp(ref_from_bytes(s), half), 0);
    EXPECT_TRUE(verify(h, sig.sig, qx, qy));
    // Same inputs, same signature.
    EXPECT_EQ(sign(d, h, k).sig, sig.sig);
  }
}

TEST(EcdsaSign, FailureStatusesZeroTheSignature) {
  const Bytes32 d = b32(kRfcD);
  const Bytes32 h = sha256_of("sample");
  // k = 0 and k = n are the same scalar mod n, and both make k·G the point at infinity, so no r
  // exists. The signer must then report kInfinity with a zeroed signature.
  for (const char* k : {"0", kHexN}) {
    const Signature sig = sign(d, h, b32(k));
    EXPECT_EQ(sig.status, Status::kInfinity) << k;
    EXPECT_EQ(sig.sig, (std::array<uint8_t, 64>{})) << k;
  }
  // s = k^-1 (e + r d) is zero when e = -r d (mod n): build such a hash.
  const Bytes32 k = small_b32(12345);
  Bytes32 rx, ry;
  ASSERT_EQ(p256_scalar_base_mult(k.data(), rx.data(), ry.data()), Status::kOk);
  // r is the x coordinate of k·G reduced mod n.
  const Ref r = ref_mod(ref_from_bytes(rx), ref_n());
  // e is already below n, so its 32-byte encoding passed as the hash carries the exact value that
  // cancels r·d.
  const Ref e = ref_sub_mod(ref_small(0), ref_mul_mod(r, ref_from_bytes(d), ref_n()), ref_n());
  const Signature sig = sign(d, ref_to_bytes(e), k);
  EXPECT_EQ(sig.status, Status::kSZero);
  EXPECT_EQ(sig.sig, (std::array<uint8_t, 64>{}));
}

TEST(EcdsaVerify, RejectsTamperedInputs) {
  const Bytes32 h = sha256_of("sample");
  const Bytes32 ux = b32(kRfcUx), uy = b32(kRfcUy);
  const Signature good = sign(b32(kRfcD), h, nonce(b32(kRfcD), h.data(), 32));
  ASSERT_EQ(good.status, Status::kOk);
  // Checks that the untampered signature verifies, so each rejection below comes from its own
  // change.
  ASSERT_TRUE(verify(h, good.sig, ux, uy));

  // Copies the good signature and replaces its r half; with_s does the same for the s half.
  auto with_r = [&](const Bytes32& r) {
    std::array<uint8_t, 64> s = good.sig;
    std::memcpy(s.data(), r.data(), 32);
    return s;
  };
  auto with_s = [&](const Bytes32& v) {
    std::array<uint8_t, 64> s = good.sig;
    std::memcpy(s.data() + 32, v.data(), 32);
    return s;
  };
  Bytes32 r_bytes;
  std::memcpy(r_bytes.data(), good.sig.data(), 32);
  Ref r_plus_n;
  ref_add_raw(r_plus_n, ref_from_bytes(r_bytes), ref_n());  // may wrap; still >= n or different

  // Adding 1 mod p to y moves the key off the curve while keeping both coordinates in range.
  const Bytes32 uy_plus_1 = ref_to_bytes(ref_add_mod(ref_from_bytes(uy), ref_small(1), ref_p()));
  // x + p is congruent to the key's x mod p but not reduced, so the test requires the verifier to
  // refuse a non-canonical coordinate.
  const Bytes32 ux_plus_p = [&] {
    Ref t;
    ref_add_raw(t, ref_from_bytes(ux), ref_p());
    return ref_to_bytes(t);
  }();
  // The generator G is a valid curve point but not the signing key, so the good signature must
  // fail under it.
  Bytes32 gx = b32(kHexGx), gy = b32(kHexGy);

  struct Case {
    const char* name;
    Bytes32 hash;
    std::array<uint8_t, 64> sig;
    Bytes32 qx, qy;
  };
  std::vector<Case> cases = {
      {"r = 0", h, with_r(Bytes32{}), ux, uy},
      {"s = 0", h, with_s(Bytes32{}), ux, uy},
      {"r = n", h, with_r(b32(kHexN)), ux, uy},
      {"s = n", h, with_s(b32(kHexN)), ux, uy},
      {"r + n", h, with_r(ref_to_bytes(r_plus_n)), ux, uy},
      {"r = 2^256 - 1", h, with_r(b32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")), ux, uy},
      {"key off the curve", h, good.sig, ux, uy_plus_1},
      {"key x = p", h, good.sig, b32(kHexP), uy},
      {"key x + p (unreduced)", h, good.sig, ux_plus_p, uy},
      {"key (0, 0)", h, good.sig, Bytes32{}, Bytes32{}},
      {"another key", h, good.sig, gx, gy},
      {"other message", sha256_of("samplf"), good.sig, ux, uy},
  };
  // Flips one bit of the hash at byte bit / 8: bit 100 is byte 12 with mask 1 << 4.
  for (int bit : {0, 7, 100, 255}) {
    Bytes32 hb = h;
    hb[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    cases.push_back({"hash bit flip", hb, good.sig, ux, uy});
  }
  // Signature bits 0 to 255 fall in r and bits 256 to 511 fall in s. Bit 300 flips byte 37 with
  // mask 0x10, and bit 256 flips the first byte of s.
  for (int bit : {0, 9, 255, 256, 300, 511}) {
    std::array<uint8_t, 64> sb = good.sig;
    sb[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    cases.push_back({"signature bit flip", h, sb, ux, uy});
  }
  // Every case, including each bit flip, must make verification fail; the case name is printed on
  // failure.
  for (const Case& c : cases) {
    EXPECT_FALSE(verify(c.hash, c.sig, c.qx, c.qy)) << c.name;
  }
}

}  // namespace
}  // namespace brm::core::test
