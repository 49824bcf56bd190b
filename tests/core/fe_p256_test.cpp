// Field arithmetic mod p against the bit-serial reference, on edge values
// and pseudo-random values.

#include <gtest/gtest.h>

#include <vector>

#include "core/fe_p256.h"
#include "core/p256.h"
#include "ref_bignum.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

// Builds a field element from a reference value through its 32-byte big-endian encoding. ref_of
// converts back, so comparisons see canonical values.
FeP256 fe(const Ref& a) { return fe_from_bytes(ref_to_bytes(a).data()); }

Ref ref_of(const FeP256& a) {
  Bytes32 out;
  fe_to_bytes(a, out.data());
  return ref_from_bytes(out);
}

// Reduced values that stress carries and the special shape of p, plus
// pseudo-random ones.
std::vector<Ref> field_values() {
  // p - 1, p - 2, the half-way values and 2^256 - p make additions and subtractions wrap right at
  // p. The short hex values fill only the low limbs.
  std::vector<Ref> v = {
      ref_small(0),
      ref_small(1),
      ref_small(2),
      ref_small(3),
      ref_hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFE"),  // p - 1
      ref_hex("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFD"),  // p - 2
      ref_hex("7FFFFFFF800000008000000000000000000000007FFFFFFFFFFFFFFFFFFFFFFF"),  // (p - 1) / 2
      ref_hex("7FFFFFFF80000000800000000000000000000000800000000000000000000000"),  // (p + 1) / 2
      ref_hex("8000000000000000000000000000000000000000000000000000000000000000"),  // 2^255
      ref_hex("00000000FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000001"),  // 2^256 - p
      ref_hex("FFFFFFFFFFFFFFFF"),
      ref_hex("10000000000000000"),
      ref_hex("FFFFFFFF0000000000000000000000000000000000000000"),
  };
  TestRng rng(1);
  // Random values are reduced mod p so every input is already in range.
  for (int i = 0; i < 8; ++i) v.push_back(ref_mod(ref_from_bytes(rng.bytes32()), ref_p()));
  return v;
}

TEST(FeP256, ConversionReducesModP) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Inputs span 0 to 2^256 - 1. p maps to 0, p + 1 maps to 1, and the largest 32-byte value maps
  // to itself minus p, so fe_from_bytes must reduce any 32-byte input.
  const Case cases[] = {
      {"0", "0"},
      {"1", "1"},
      {kHexP, "0"},  // p
      // Just below p: unchanged.
      {"FFFFFFFF00000001000000000000000000000000000000000000000000000000",
       "FFFFFFFF00000001000000000000000000000000000000000000000000000000"},
      {"FFFFFFFF00000001000000000000000000000001000000000000000000000000", "1"},  // p + 1
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
       "00000000FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF000000000000000000000000"},  // 2^256 - 1 - p
  };
  for (const Case& c : cases) {
    const FeP256 a = fe_from_bytes(b32(c.in).data());
    Bytes32 out;
    fe_to_bytes(a, out.data());
    EXPECT_EQ(to_hex(out), to_hex(b32(c.out))) << c.in;
  }
}

TEST(FeP256, RingOperationsMatchReference) {
  const Ref& p = ref_p();
  const std::vector<Ref> values = field_values();
  for (const Ref& a : values) {
    const FeP256 fa = fe(a);
    // Unary operations are checked per value: squaring, negation (0 must stay 0) and halving mod
    // p.
    EXPECT_EQ(ref_of(fe_sqr(fa)), ref_mul_mod(a, a, p)) << to_hex(ref_to_bytes(a));
    EXPECT_EQ(ref_of(-fa), ref_sub_mod(ref_small(0), a, p)) << to_hex(ref_to_bytes(a));
    EXPECT_EQ(ref_of(fe_half(fa)), ref_half_mod(a, p)) << to_hex(ref_to_bytes(a));
    for (const Ref& b : values) {
      const FeP256 fb = fe(b);
      SCOPED_TRACE(to_hex(ref_to_bytes(a)) + " , " + to_hex(ref_to_bytes(b)));
      EXPECT_EQ(ref_of(fa * fb), ref_mul_mod(a, b, p));
      EXPECT_EQ(ref_of(fa + fb), ref_add_mod(a, b, p));
      EXPECT_EQ(ref_of(fa - fb), ref_sub_mod(a, b, p));
      // fe_eq_mask returns all ones for equal values and zero otherwise.
      EXPECT_EQ(fe_eq_mask(fa, fb), a == b ? ~uint64_t{0} : 0);
    }
  }
}

// The Montgomery kernels see raw limbs (a*R mod p), which conversion from
// structured integers would scramble. So the operands here are raw limbs
// chosen directly: all-ones, all-zeros and single-bit limbs drive the carries
// of the product and of the reduction through every limb. The expected raw
// result of a Montgomery product is a*b*R^-1 mod p.
TEST(FeP256, StructuredRawLimbsMatchReference) {
  const Ref& p = ref_p();
  // Halving mod p divides by 2, so starting from 1 and halving 256 times leaves 2^-256 mod p.
  Ref r_inv = ref_small(1);  // R^-1 = 2^-256 mod p, by halving 256 times
  for (int i = 0; i < 256; ++i) r_inv = ref_half_mod(r_inv, p);
  auto raw = [](const Ref& v) {
    FeP256 f;
    const Bytes32 b = ref_to_bytes(v);
    f.v[0] = f.v[1] = f.v[2] = f.v[3] = 0;
    // Packs big-endian bytes into four 64-bit limbs with v[0] least significant, with no
    // Montgomery conversion. Byte 31 goes to limb 0 at shift 0, and byte 0 goes to limb 3 at shift
    // 56.
    for (int i = 0; i < 32; ++i) f.v[(31 - i) / 8] |= uint64_t{b[i]} << (8 * ((31 - i) % 8));
    return f;
  };
  auto ref_raw = [](const FeP256& f) {
    Bytes32 b;
    // The inverse of raw: reads the limbs back out as big-endian bytes.
    for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(f.v[(31 - i) / 8] >> (8 * ((31 - i) % 8)));
    return ref_from_bytes(b);
  };
  TestRng rng(11);
  // Runs 20000 structured pairs, each reduced mod p so the raw limbs form valid residues.
  for (int i = 0; i < 20000; ++i) {
    const Ref a = ref_mod(ref_from_bytes(rng.structured_bytes32()), p);
    const Ref b = ref_mod(ref_from_bytes(rng.structured_bytes32()), p);
    SCOPED_TRACE(to_hex(ref_to_bytes(a)) + " , " + to_hex(ref_to_bytes(b)));
    // A Montgomery product of raw a and raw b gives a·b·R^-1, hence the extra multiplication by
    // r_inv.
    ASSERT_EQ(ref_raw(raw(a) * raw(b)), ref_mul_mod(ref_mul_mod(a, b, p), r_inv, p));
    ASSERT_EQ(ref_raw(fe_sqr(raw(a))), ref_mul_mod(ref_mul_mod(a, a, p), r_inv, p));
    // Addition, subtraction and halving commute with the scaling by R, so their raw results must
    // equal the plain reference results.
    ASSERT_EQ(ref_raw(raw(a) + raw(b)), ref_add_mod(a, b, p));
    ASSERT_EQ(ref_raw(raw(a) - raw(b)), ref_sub_mod(a, b, p));
    ASSERT_EQ(ref_raw(fe_half(raw(a))), ref_half_mod(a, p));
  }
}

TEST(FeP256, InverseRoundTrips) {
  const Ref& p = ref_p();
  for (const Ref& a : field_values()) {
    // Zero has no inverse and is checked separately below.
    if (ref_is_zero(a)) continue;
    SCOPED_TRACE(to_hex(ref_to_bytes(a)));
    const FeP256 inv = fe_inv(fe(a));
    EXPECT_EQ(ref_of(inv), ref_inv_mod(a, p));
    EXPECT_EQ(ref_of(inv * fe(a)), ref_small(1));
  }
  // Inverting zero must yield zero.
  EXPECT_EQ(ref_of(fe_inv(kFeZero)), ref_small(0));
}

TEST(FeP256, SelectAndZeroMask) {
  const FeP256 a = fe(ref_small(5)), b = fe(ref_small(7));
  // fe_select returns its first operand under an all-ones mask and its second under a zero mask.
  EXPECT_EQ(ref_of(fe_select(~uint64_t{0}, a, b)), ref_small(5));
  EXPECT_EQ(ref_of(fe_select(0, a, b)), ref_small(7));
  EXPECT_EQ(fe_is_zero_mask(kFeZero), ~uint64_t{0});
  EXPECT_EQ(fe_is_zero_mask(a - a), ~uint64_t{0});
  EXPECT_EQ(fe_is_zero_mask(a), 0u);
}

TEST(P256FieldInv, Cases) {
  struct Case {
    const char* in;
    Status status;
    const char* out;
  };
  const Case cases[] = {
      {"0", Status::kNotInvertible, "0"},
      {kHexP, Status::kNotInvertible, "0"},  // reduces to 0
      {"1", Status::kOk, "1"},
      {"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFE", Status::kOk,
       "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFE"},  // -1 is its own inverse
      {"2", Status::kOk, "7FFFFFFF80000000800000000000000000000000800000000000000000000000"},  // (p + 1) / 2
      {"FFFFFFFF00000001000000000000000000000001000000000000000000000001", Status::kOk,
       "7FFFFFFF80000000800000000000000000000000800000000000000000000000"},  // p + 2 reduces to 2
  };
  for (const Case& c : cases) {
    Bytes32 out;
    // Pre-filling out with 0xAA shows whether a failed inversion wrote zeros.
    out.fill(0xAA);
    // Inputs are reduced mod p first, so p fails as 0 and p + 2 inverts like 2.
    EXPECT_EQ(p256_field_inv(b32(c.in).data(), out.data()), c.status) << c.in;
    EXPECT_EQ(to_hex(out), to_hex(b32(c.out))) << c.in;
  }
}

}  // namespace
}  // namespace brm::core::test
