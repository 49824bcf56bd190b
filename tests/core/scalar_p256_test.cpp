// Scalar arithmetic mod n against the bit-serial reference.

#include <gtest/gtest.h>

#include <vector>

#include "core/p256.h"
#include "core/scalar_p256.h"
#include "ref_bignum.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

// Checks the library's scalar arithmetic modulo the group order n against the bit-serial reference
// in ref_bignum.h, moving values between the two through big-endian bytes. sc and ref_of do that
// conversion, and scalar_values supplies the values that the ring and inverse tests reuse. The
// raw-limb test skips the conversion and writes limbs directly, so its expected products carry an
// extra R^-1 factor. Byte reduction is checked against a Horner-rule reference, and
// p256_scalar_inv against fixed status and output cases.
ScalarP256 sc(const Ref& a) { return scalar_from_bytes(ref_to_bytes(a).data()); }

// Ref equality compares all eight words, so these comparisons pass only if scalar_to_bytes emits a
// fully reduced value.
Ref ref_of(const ScalarP256& a) {
  Bytes32 out;
  scalar_to_bytes(a, out.data());
  return ref_from_bytes(out);
}

std::vector<Ref> scalar_values() {
  // The last entry equals the low 64 bits of n, and 2^64 - 1 fills exactly one 64-bit limb, so
  // both exercise carries at a limb boundary; 2^255 is below n, so it stays unreduced.
  std::vector<Ref> v = {
      ref_small(0),
      ref_small(1),
      ref_small(2),
      ref_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550"),  // n - 1
      ref_hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC63254F"),  // n - 2
      ref_hex("7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A8"),  // (n - 1) / 2
      ref_hex("8000000000000000000000000000000000000000000000000000000000000000"),  // 2^255
      ref_hex("FFFFFFFFFFFFFFFF"),
      ref_hex("F3B9CAC2FC632551"),
  };
  TestRng rng(2);
  // Random values are reduced first so the reference, which assumes inputs below n, agrees with
  // the library's own reduction; the nine fixed and eight random values give 17 values and 289
  // ordered pairs.
  for (int i = 0; i < 8; ++i) v.push_back(ref_mod(ref_from_bytes(rng.bytes32()), ref_n()));
  return v;
}

TEST(ScalarP256, ConversionReducesModN) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"0", "0"},
      {kHexN, "0"},
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632552", "1"},  // n + 1
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550",
       "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550"},  // n - 1 unchanged
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
       "00000000FFFFFFFF00000000000000004319055258E8617B0C46353D039CDAAE"},  // 2^256 - 1 - n
  };
  for (const Case& c : cases) {
    Bytes32 out;
    // Each case goes through scalar_from_bytes and back, so the output shows the reduction; for
    // example, n + 1 comes back as 1.
    scalar_to_bytes(scalar_from_bytes(b32(c.in).data()), out.data());
    EXPECT_EQ(to_hex(out), to_hex(b32(c.out))) << c.in;
  }
}

TEST(ScalarP256, RingOperationsMatchReference) {
  const Ref& n = ref_n();
  const std::vector<Ref> values = scalar_values();
  for (const Ref& a : values) {
    EXPECT_EQ(ref_of(scalar_sqr(sc(a))), ref_mul_mod(a, a, n));
    for (const Ref& b : values) {
      SCOPED_TRACE(to_hex(ref_to_bytes(a)) + " , " + to_hex(ref_to_bytes(b)));
      EXPECT_EQ(ref_of(sc(a) * sc(b)), ref_mul_mod(a, b, n));
      EXPECT_EQ(ref_of(sc(a) + sc(b)), ref_add_mod(a, b, n));
      EXPECT_EQ(ref_of(sc(a) - sc(b)), ref_sub_mod(a, b, n));
    }
  }
}

// Raw Montgomery limbs with long carry chains, as in the field test of the
// same name; the expected raw product is a*b*R^-1 mod n.
TEST(ScalarP256, StructuredRawLimbsMatchReference) {
  const Ref& n = ref_n();
  Ref r_inv = ref_small(1);
  // Halving 1 modulo n 256 times yields 2^-256 mod n, the inverse of R = 2^256; the first step
  // turns the odd 1 into (1 + n)/2.
  for (int i = 0; i < 256; ++i) r_inv = ref_half_mod(r_inv, n);
  auto raw = [](const Ref& v) {
    ScalarP256 s;
    const Bytes32 b = ref_to_bytes(v);
    // Bytes go straight into four 64-bit limbs, least significant limb first, with no conversion,
    // so the library treats a as already in its internal form.
    for (int i = 0; i < 32; ++i) s.v[(31 - i) / 8] |= uint64_t{b[i]} << (8 * ((31 - i) % 8));
    return s;
  };
  auto ref_raw = [](const ScalarP256& s) {
    Bytes32 b;
    for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(s.v[(31 - i) / 8] >> (8 * ((31 - i) % 8)));
    return ref_from_bytes(b);
  };
  TestRng rng(12);
  for (int i = 0; i < 20000; ++i) {
    const Ref a = ref_mod(ref_from_bytes(rng.structured_bytes32()), n);
    const Ref b = ref_mod(ref_from_bytes(rng.structured_bytes32()), n);
    SCOPED_TRACE(to_hex(ref_to_bytes(a)) + " , " + to_hex(ref_to_bytes(b)));
    // Multiplying two raw values gives a*b*R^-1, while addition and subtraction do not depend on
    // the representation and match the plain reference results.
    ASSERT_EQ(ref_raw(raw(a) * raw(b)), ref_mul_mod(ref_mul_mod(a, b, n), r_inv, n));
    ASSERT_EQ(ref_raw(scalar_sqr(raw(a))), ref_mul_mod(ref_mul_mod(a, a, n), r_inv, n));
    ASSERT_EQ(ref_raw(raw(a) + raw(b)), ref_add_mod(a, b, n));
    ASSERT_EQ(ref_raw(raw(a) - raw(b)), ref_sub_mod(a, b, n));
  }
}

TEST(ScalarP256, InverseRoundTrips) {
  for (const Ref& a : scalar_values()) {
    if (ref_is_zero(a)) continue;
    SCOPED_TRACE(to_hex(ref_to_bytes(a)));
    const ScalarP256 inv = scalar_inv(sc(a));
    EXPECT_EQ(ref_of(inv), ref_inv_mod(a, ref_n()));
    EXPECT_EQ(ref_of(inv * sc(a)), ref_small(1));
    Bytes32 vartime;
    // The variable-time inverse takes and returns plain U256 integers, so it is compared directly
    // with the reference inverse.
    u256_to_be(scalar_inv_vartime(u256_from_be(ref_to_bytes(a).data())), vartime.data());
    EXPECT_EQ(ref_from_bytes(vartime), ref_inv_mod(a, ref_n()));
  }
  // Zero has no inverse; both inverse functions are expected to return zero for it, and the
  // variable-time one also returns zero for n itself.
  EXPECT_EQ(ref_of(scalar_inv(ScalarP256{})), ref_small(0));
  EXPECT_TRUE(u256_is_zero_vartime(scalar_inv_vartime(U256{})));
  EXPECT_TRUE(u256_is_zero_vartime(scalar_inv_vartime(u256_from_be(b32(kHexN).data()))));
}

TEST(ScalarP256, SelectAndZeroMask) {
  EXPECT_EQ(ref_of(scalar_select(~uint64_t{0}, sc(ref_small(5)), sc(ref_small(7)))), ref_small(5));
  EXPECT_EQ(ref_of(scalar_select(0, sc(ref_small(5)), sc(ref_small(7)))), ref_small(7));
  // sc(n) reduces to zero, so the mask must be all ones.
  EXPECT_EQ(scalar_is_zero_mask(sc(ref_n())), ~uint64_t{0});
  EXPECT_EQ(scalar_is_zero_mask(sc(ref_small(1))), 0u);
}

// Reference: Horner's rule one byte at a time.
Ref ref_reduce_bytes(const Bytes& in) {
  Ref acc;
  for (uint8_t byte : in) {
    // Each step computes acc = acc * 256 + byte mod n, so an empty input leaves zero.
    acc = ref_mul_mod(acc, ref_small(256), ref_n());
    acc = ref_add_mod(acc, ref_small(byte), ref_n());
  }
  return acc;
}

TEST(ScalarP256, ReduceBigEndianBytesOfAnyLength) {
  TestRng rng(3);
  for (size_t len : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 65u, 100u}) {
    Bytes in(len);
    for (auto& byte : in) byte = static_cast<uint8_t>(rng.next());
    if (len > 0) in[0] = 0xFF;  // make values well above n
    Bytes32 out;
    u256_to_be(scalar_reduce_be_bytes(in.data(), in.size()), out.data());
    EXPECT_EQ(to_hex(out), to_hex(ref_to_bytes(ref_reduce_bytes(in)))) << "length " << len;
  }
  // All-ones 32 bytes and n itself.
  const Bytes n_bytes = from_hex(kHexN);
  Bytes32 out;
  // n reduces to exactly zero.
  u256_to_be(scalar_reduce_be_bytes(n_bytes.data(), n_bytes.size()), out.data());
  EXPECT_EQ(to_hex(out), to_hex(small_b32(0)));
}

TEST(P256ScalarInv, Cases) {
  struct Case {
    const char* in;
    Status status;
    const char* out;
  };
  const Case cases[] = {
      {"0", Status::kNotInvertible, "0"},
      {kHexN, Status::kNotInvertible, "0"},
      {"1", Status::kOk, "1"},
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550", Status::kOk,
       "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550"},
      {"2", Status::kOk, "7FFFFFFF800000007FFFFFFFFFFFFFFFDE737D56D38BCF4279DCE5617E3192A9"},  // (n + 1) / 2
  };
  for (const Case& c : cases) {
    Bytes32 out;
    // The 0xAA fill makes an unwritten output visible; the expected output is zero even when the
    // status is kNotInvertible. The inverse of 2 is (n + 1)/2, because 2 * (n + 1)/2 = n + 1,
    // which is 1 mod n.
    out.fill(0xAA);
    EXPECT_EQ(p256_scalar_inv(b32(c.in).data(), out.data()), c.status) << c.in;
    EXPECT_EQ(to_hex(out), to_hex(b32(c.out))) << c.in;
  }
}

}  // namespace
}  // namespace brm::core::test
