// Point arithmetic and scalar multiplication, checked against the textbook
// affine reference, hard-coded multiples of G and algebraic identities.

#include <gtest/gtest.h>

#include <vector>

#include "core/base_table_p256.h"
#include "core/p256.h"
#include "core/point_jacobian_p256.h"
#include "core/point_p256.h"
#include "core/scalar_mult_p256.h"
#include "ref_bignum.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

// Formats a point as "(x, y)", so failing comparisons print readable coordinates.
std::string point_text(const std::string& x, const std::string& y) {
  std::string s = "(";
  s += x;
  s += ", ";
  s += y;
  s += ")";
  return s;
}

// Tests compare these strings rather than points, so a mismatch shows both sides in hex, or as
// "infinity".
std::string describe(const RefPoint& p) {
  if (p.inf) return "infinity";
  return point_text(to_hex(ref_to_bytes(p.x)), to_hex(ref_to_bytes(p.y)));
}

// Turns an API result into a RefPoint, checking the infinity convention
// (kInfinity with zeroed outputs).
RefPoint from_api(Status status, const Bytes32& x, const Bytes32& y) {
  // kInfinity must come with both outputs zeroed; the callers' 0xAA prefill makes any unwritten
  // octet visible.
  if (status == Status::kInfinity) {
    EXPECT_EQ(x, Bytes32{});
    EXPECT_EQ(y, Bytes32{});
    return RefPoint{};
  }
  // Any other status fails here, yet the outputs are still converted so the caller's comparison
  // reports too.
  EXPECT_EQ(status, Status::kOk);
  return RefPoint{false, ref_from_bytes(x), ref_from_bytes(y)};
}

RefPoint api_base_mult(const Bytes32& k) {
  Bytes32 x, y;
  // Prefilled with 0xAA so an unwritten output can't pass as the zeroed infinity.
  x.fill(0xAA);
  y.fill(0xAA);
  const Status s = p256_scalar_base_mult(k.data(), x.data(), y.data());
  return from_api(s, x, y);
}

RefPoint api_mult(const Bytes32& k, const RefPoint& p) {
  Bytes32 x, y;
  x.fill(0xAA);
  y.fill(0xAA);
  // The point is passed as big-endian coordinates and is not checked here, so callers pass curve
  // points.
  const Status s = p256_scalar_mult(k.data(), ref_to_bytes(p.x).data(), ref_to_bytes(p.y).data(), x.data(), y.data());
  return from_api(s, x, y);
}

RefPoint api_double_mult(const Bytes32& u1, const Bytes32& u2, const RefPoint& q) {
  Bytes32 x, y;
  x.fill(0xAA);
  y.fill(0xAA);
  // Computes u1·G + u2·q, as EqualsSumOfSingleMultiplications checks.
  const Status s = p256_double_scalar_mult_vartime(u1.data(), u2.data(), ref_to_bytes(q.x).data(),
                                                   ref_to_bytes(q.y).data(), x.data(), y.data());
  return from_api(s, x, y);
}

// P + Q through the API's affine addition, with infinity handled here.
RefPoint api_add(const RefPoint& p, const RefPoint& q) {
  // The API takes only finite affine points, so infinity as either operand is resolved here. Two
  // opposite points still reach the API and come back as kInfinity.
  if (p.inf) return q;
  if (q.inf) return p;
  Bytes32 x, y;
  const Status s = p256_affine_add_vartime(ref_to_bytes(p.x).data(), ref_to_bytes(p.y).data(), ref_to_bytes(q.x).data(),
                                           ref_to_bytes(q.y).data(), x.data(), y.data());
  return from_api(s, x, y);
}

RefPoint ref_neg(const RefPoint& p) {
  if (p.inf) return p;
  // -(x, y) = (x, p - y), computed as 0 - y mod p so that y = 0 stays 0.
  return RefPoint{false, p.x, ref_sub_mod(ref_small(0), p.y, ref_p())};
}

TEST(P256Predicates, RangeChecks) {
  struct Case {
    const char* v;
    bool below_p;
    bool below_n;
  };
  // n is below p but not below n, and p - 1 is below p only. 2^256 - 1 is below neither.
  const Case cases[] = {
      {"0", true, true},
      {kHexN, true, false},
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550", true, true},  // n - 1
      {kHexP, false, false},
      {"FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFE", true, false},  // p - 1
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p256_less_than_p_vartime(b32(c.v).data()), c.below_p) << c.v;
    EXPECT_EQ(p256_less_than_n_vartime(b32(c.v).data()), c.below_n) << c.v;
  }
}

TEST(P256Predicates, OnCurve) {
  // p builds the variants of G below; the last case depends on b being a square mod p.
  const Ref& p = ref_p();
  const Ref gx = ref_hex(kHexGx), gy = ref_hex(kHexGy);
  struct Case {
    const char* name;
    Bytes32 x, y;
    bool on_curve;
  };
  const Case cases[] = {
      {"G", ref_to_bytes(gx), ref_to_bytes(gy), true},
      {"-G", ref_to_bytes(gx), ref_to_bytes(ref_sub_mod(ref_small(0), gy, p)), true},
      {"G with y + 1", ref_to_bytes(gx), ref_to_bytes(ref_add_mod(gy, ref_small(1), p)), false},
      {"G with y + p (unreduced)", ref_to_bytes(gx), [&] {
         Ref t;
         // gy + p without reduction is the same residue as gy but at or above p, and must be
         // refused rather than reduced.
         ref_add_raw(t, gy, p);
         return ref_to_bytes(t);
       }(), false},
      {"x = p", b32(kHexP), ref_to_bytes(gy), false},
      {"(0, 0)", Bytes32{}, Bytes32{}, false},
      // b is a square mod p, so x = 0 has curve points.
      {"(0, sqrt(b))", Bytes32{}, b32("66485C780E2F83D72433BD5D84A06BB6541C2AF31DAE871728BF856A174F93F4"), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p256_is_on_curve_vartime(c.x.data(), c.y.data()), c.on_curve) << c.name;
  }
}

TEST(P256AffineAdd, Cases) {
  const Ref& p = ref_p();
  const RefPoint g = ref_g();
  // The reference's doubling gives the expected 2G.
  const RefPoint g2 = ref_point_add(g, g);
  // Off-curve inputs are accepted: the formulas never use b.
  const RefPoint off1{false, ref_small(5), ref_small(9)};
  const RefPoint off2{false, ref_small(5), ref_small(11)};  // same x, y2 != -y1
  const RefPoint off3{false, ref_small(12345), ref_hex("ABCDEF")};
  struct Case {
    const char* name;
    RefPoint a, b;
    Status status;
    RefPoint expected;  // used when kOk
  };
  // G + (-G) and a doubled point with y = 0 (a vertical tangent) both give infinity. Same x with
  // y2 ≠ ±y1 leaves the slope's denominator zero but not its numerator. That can happen only off
  // the curve, hence kNotInvertible.
  const Case cases[] = {
      {"G + G doubles", g, g, Status::kOk, g2},
      {"G + 2G", g, g2, Status::kOk, ref_point_add(g, g2)},
      {"G + (-G)", g, ref_neg(g), Status::kInfinity, {}},
      {"y = 0 doubled", RefPoint{false, ref_small(7), ref_small(0)}, RefPoint{false, ref_small(7), ref_small(0)},
       Status::kInfinity, {}},
      {"same x, unrelated y", off1, off2, Status::kNotInvertible, {}},
      {"off-curve chord", off1, off3, Status::kOk, ref_point_add(off1, off3)},
      {"off-curve tangent", off3, off3, Status::kOk, ref_point_add(off3, off3)},
  };
  for (const Case& c : cases) {
    Bytes32 x, y;
    x.fill(0xAA);
    y.fill(0xAA);
    const Status s = p256_affine_add_vartime(ref_to_bytes(c.a.x).data(), ref_to_bytes(c.a.y).data(),
                                             ref_to_bytes(c.b.x).data(), ref_to_bytes(c.b.y).data(), x.data(), y.data());
    EXPECT_EQ(s, c.status) << c.name;
    // On every other status both outputs must be zeroed, overwriting the 0xAA prefill.
    if (c.status == Status::kOk) {
      EXPECT_EQ(describe(RefPoint{false, ref_from_bytes(x), ref_from_bytes(y)}), describe(c.expected)) << c.name;
    } else {
      EXPECT_EQ(x, Bytes32{}) << c.name;
      EXPECT_EQ(y, Bytes32{}) << c.name;
    }
  }
  // A coordinate at or above p is refused.
  Bytes32 x, y;
  EXPECT_EQ(p256_affine_add_vartime(b32(kHexP).data(), ref_to_bytes(g.y).data(), ref_to_bytes(g.x).data(),
                                    ref_to_bytes(g.y).data(), x.data(), y.data()),
            Status::kInvalid);
  (void)p;
}

TEST(P256BaseMult, KnownMultiples) {
  struct Case {
    const char* k;
    const char* x;
    const char* y;
  };
  const Case cases[] = {
      {"1", kHexGx, kHexGy},
      {"2", "7CF27B188D034F7E8A52380304B51AC3C08969E277F21B35A60B48FC47669978",
       "07775510DB8ED040293D9AC69F7430DBBA7DADE63CE982299E04B79D227873D1"},
      {"3", "5ECBE4D1A6330A44C8F7EF951D4BF165E6C6B721EFADA985FB41661BC6E7FD6C",
       "8734640C4998FF7E374B06CE1A64A2ECD82AB036384FB83D9A79B127A27D5032"},
      // n - 1 is -G.
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550", kHexGx,
       "B01CBD1C01E58065711814B583F061E9D431CCA994CEA1313449BF97C840AE0A"},
      // n + 1 is G: the 256-bit scalar is reduced mod n.
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632552", kHexGx, kHexGy},
      // The RFC 6979 A.2.5 key pair.
      {"C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
       "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6",
       "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299"},
  };
  const RefPoint g = ref_g();
  // Each k goes through the base-point multiplication, the general one on G, and the double
  // multiplication with either scalar zero, so all three paths must reach the same known point.
  for (const Case& c : cases) {
    const RefPoint expected{false, ref_hex(c.x), ref_hex(c.y)};
    EXPECT_EQ(describe(api_base_mult(b32(c.k))), describe(expected)) << "k = " << c.k;
    EXPECT_EQ(describe(api_mult(b32(c.k), g)), describe(expected)) << "k = " << c.k;
    EXPECT_EQ(describe(api_double_mult(b32(c.k), small_b32(0), g)), describe(expected)) << "k = " << c.k;
    EXPECT_EQ(describe(api_double_mult(small_b32(0), b32(c.k), g)), describe(expected)) << "k = " << c.k;
  }
}

TEST(P256BaseMult, ZeroModNGivesInfinity) {
  const RefPoint g = ref_g();
  // 0 and n are both zero mod n, so every path must return infinity with zeroed outputs.
  for (const char* k : {"0", kHexN}) {
    EXPECT_TRUE(api_base_mult(b32(k)).inf) << k;
    EXPECT_TRUE(api_mult(b32(k), g).inf) << k;
    EXPECT_TRUE(api_double_mult(b32(k), small_b32(0), g).inf) << k;
  }
}

TEST(P256BaseMult, SmallMultiplesEqualRepeatedAddition) {
  const RefPoint g = ref_g();
  RefPoint sum;
  // sum starts as infinity, so after k additions it is kG, built with no scalar multiplication at
  // all.
  for (uint64_t k = 1; k <= 40; ++k) {
    sum = ref_point_add(sum, g);
    EXPECT_EQ(describe(api_base_mult(small_b32(k))), describe(sum)) << "k = " << k;
  }
}

TEST(P256BaseMult, FullSizeScalarsMatchReference) {
  TestRng rng(4);
  std::vector<Bytes32> scalars = {b32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"),
                                  b32("8000000000000000000000000000000000000000000000000000000000000000"),
                                  // Every 6-bit Booth window at its extremes.
                                  b32("820820820820820820820820820820820820820820820820820820820820820"),
                                  b32("7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF7DF")};
  // Four random scalars follow the fixed ones. Any of the eight may exceed n, so the reference
  // reduces them first.
  for (int i = 0; i < 4; ++i) scalars.push_back(rng.bytes32());
  for (const Bytes32& k : scalars) {
    // The API must reduce mod n by itself, since it gets k unreduced.
    const RefPoint expected = ref_point_mul(ref_mod(ref_from_bytes(k), ref_n()), ref_g());
    EXPECT_EQ(describe(api_base_mult(k)), describe(expected)) << to_hex(k);
    EXPECT_EQ(describe(api_mult(k, ref_g())), describe(expected)) << to_hex(k);
  }
}

TEST(P256BaseMult, IsLinear) {
  // (a + b)G = aG + bG, with a + b taken mod n.
  TestRng rng(5);
  for (int i = 0; i < 8; ++i) {
    // a and b are reduced mod n so that their sum mod n can be passed as a scalar below n.
    const Ref a = ref_mod(ref_from_bytes(rng.bytes32()), ref_n());
    const Ref b = ref_mod(ref_from_bytes(rng.bytes32()), ref_n());
    const Ref sum = ref_add_mod(a, b, ref_n());
    // The left side is one multiplication; the right side adds two through api_add.
    EXPECT_EQ(describe(api_base_mult(ref_to_bytes(sum))),
              describe(api_add(api_base_mult(ref_to_bytes(a)), api_base_mult(ref_to_bytes(b)))));
  }
  // a + b = n: the sum is infinity, the parts are inverse points.
  const Ref a = ref_hex("123456789ABCDEF");
  // b = n - a, so aG + bG is infinity and bG must be -(aG).
  const Ref b = ref_sub_mod(ref_small(0), a, ref_n());
  EXPECT_EQ(describe(api_base_mult(ref_to_bytes(b))), describe(ref_neg(api_base_mult(ref_to_bytes(a)))));
}

TEST(P256ScalarMult, ArbitraryPointMatchesReference) {
  TestRng rng(6);
  for (int i = 0; i < 3; ++i) {
    const Bytes32 c = rng.bytes32();
    // A random multiple of G lies on the curve; the next check confirms that before it is used as
    // input.
    const RefPoint p = api_base_mult(c);
    ASSERT_FALSE(p.inf);
    ASSERT_TRUE(p256_is_on_curve_vartime(ref_to_bytes(p.x).data(), ref_to_bytes(p.y).data()));
    // Small multiples (the accumulator is infinity until the last windows
    // and then meets +-entry), a lone top bit, n (zero: infinity throughout),
    // scalars just below n (the last window's complete addition with a
    // negative digit) and random scalars.
    for (const Bytes32& k :
         {rng.bytes32(), small_b32(1), small_b32(2), small_b32(16), small_b32(17), small_b32(31), small_b32(32),
          small_b32(33), small_b32(1057), b32("8000000000000000000000000000000000000000000000000000000000000000"),
          b32(kHexN), b32("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550"),
          b32("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC63254F"),
          b32("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632540"),
          b32("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632531")}) {
      // Expected values come from the reference multiplying p by k mod n.
      const RefPoint expected = ref_point_mul(ref_mod(ref_from_bytes(k), ref_n()), p);
      EXPECT_EQ(describe(api_mult(k, p)), describe(expected)) << to_hex(k);
    }
  }
}

TEST(P256DoubleMult, EqualsSumOfSingleMultiplications) {
  TestRng rng(7);
  // q is a random multiple of G, not G itself.
  const RefPoint q = api_base_mult(rng.bytes32());
  for (int i = 0; i < 6; ++i) {
    const Bytes32 u1 = rng.bytes32(), u2 = rng.bytes32();
    // u1 and u2 are full 256-bit values, so both sides also have to reduce them mod n.
    EXPECT_EQ(describe(api_double_mult(u1, u2, q)), describe(api_add(api_base_mult(u1), api_mult(u2, q))));
  }
}

TEST(P256DoubleMult, EdgeCases) {
  const RefPoint g = ref_g();
  const Ref u = ref_hex("5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A");
  // minus_u = n - u, so u·G + minus_u·G is infinity.
  const Ref minus_u = ref_sub_mod(ref_small(0), u, ref_n());
  const RefPoint q = api_base_mult(b32("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"));
  // 2u mod n times G, the result when both scalars are u and Q = G.
  const RefPoint two_u_g = api_base_mult(ref_to_bytes(ref_add_mod(u, u, ref_n())));
  struct Case {
    const char* name;
    Bytes32 u1, u2;
    RefPoint q;
    RefPoint expected;
  };
  // (n - 1)G + (n - 1)q must be -(G + q). A u2 of 2^256 - 1 must match the single multiplication,
  // which reduces it mod n.
  const Case cases[] = {
      {"both zero", small_b32(0), small_b32(0), q, RefPoint{}},
      {"u1 G = -(u2 Q)", ref_to_bytes(u), ref_to_bytes(minus_u), g, RefPoint{}},
      {"u1 G = u2 Q (final doubling)", ref_to_bytes(u), ref_to_bytes(u), g, two_u_g},
      {"u2 = n reduces to zero", ref_to_bytes(u), b32(kHexN), q, api_base_mult(ref_to_bytes(u))},
      {"u1 = u2 = n - 1", b32("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550"),
       b32("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550"), q,
       ref_neg(api_add(g, q))},
      {"u2 = 2^256 - 1", small_b32(0), b32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), q,
       api_mult(b32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"), q)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(api_double_mult(c.u1, c.u2, c.q)), describe(c.expected)) << c.name;
  }
}

// base_mult itself, on scalars below n that steer its windows: odd and even
// k (even ones run as n - k), k = 0, digits of zero above the lowest window,
// the top window at its largest digit (16, from n - 1 and from the top bits
// of n with the carry below), and a scalar whose lower windows are all zero
// so that the top window adds to the lowest entry only.
TEST(BaseMultInternal, ScalarsBelowN) {
  auto run = [](const char* hex) {
    // Calls the internal base_mult directly on a U256 below n, with no reduction by the API, and
    // converts its Jacobian result to affine.
    const JacobianP256 r = base_mult(u256_from_be(b32(hex).data()));
    // Infinity is checked with the mask before converting, since an infinite point has no affine
    // coordinates.
    if (jacobian_is_infinity_mask(r)) return std::string("infinity");
    const AffinePointP256 a = jacobian_to_affine(r);
    Bytes32 x, y;
    fe_to_bytes(a.x, x.data());
    fe_to_bytes(a.y, y.data());
    return describe(RefPoint{false, ref_from_bytes(x), ref_from_bytes(y)});
  };
  for (const char* k : {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550",   // n - 1
                        "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC63254F",   // n - 2
                        "F800000000000000000000000000000000000000000000000000000000000000",
                        "F800000000000000000000000000000000000000000000000000000000000001",   // digits 1, 0..., -64, 16
                        "0800000000000000000000000000000000000000000000000000000000000000",
                        "0800000000000000000000000000000000000000000000000000000000000001",
                        "0010000000000000000000000000000000000000000000000000000000000000",   // 2^244
                        "8000000000000000000000000000000000000000000000000000000000000000",
                        "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
                        "0000000000000000000000000000000000000000000000000000000000000040",   // 64: top of window 0
                        "0000000000000000000000000000000000000000000000000000000000000002",
                        "0000000000000000000000000000000000000000000000000000000000000001",
                        "0000000000000000000000000000000000000000000000000000000000000000"}) {
    // The reference multiplies by k unreduced; every k listed is below n.
    const RefPoint expected = ref_point_mul(ref_hex(k), ref_g());
    EXPECT_EQ(run(k), describe(expected)) << k;
  }
}

// The recoding must reproduce the scalar: sum of digit_i * 2^(w*i) == k.
TEST(BoothRecoding, DigitsSumToScalar) {
  TestRng rng(8);
  std::vector<Bytes32> scalars = {Bytes32{}, small_b32(1), b32(kHexN),
                                  b32("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF")};
  for (int i = 0; i < 6; ++i) scalars.push_back(rng.bytes32());
  struct Width {
    int bits;
    int windows;
  };
  // Width 5 uses 52 windows (260 bits) and width 6 uses 43 (258 bits), both reaching past bit 255.
  for (const Width w : {Width{5, 52}, Width{6, 43}}) {
    for (const Bytes32& k : scalars) {
      const U256 value = u256_from_be(k.data());
      // Accumulate from the top window down in reference arithmetic mod 2^256
      // (as values mod n would hide a carry error that is a multiple of n).
      Ref acc;
      for (int i = w.windows - 1; i >= 0; --i) {
        // Doubling w.bits times multiplies acc by 2^w before the next lower digit is added.
        for (int s = 0; s < w.bits; ++s) ref_add_raw(acc, acc, acc);
        const BoothDigit d = booth_digit(value, i, w.bits);
        // Digit magnitudes are bounded by 2^(w-1): 16 at width 5, 32 at width 6.
        ASSERT_LE(d.magnitude, uint64_t{1} << (w.bits - 1));
        Ref mag = ref_small(static_cast<uint32_t>(d.magnitude));
        if (d.negative) {
          ref_sub_raw(acc, acc, mag);
        } else {
          ref_add_raw(acc, acc, mag);
        }
      }
      // acc must equal k exactly as a 256-bit value.
      EXPECT_EQ(to_hex(ref_to_bytes(acc)), to_hex(k)) << "width " << w.bits;
    }
  }
}

// The complete formulas on the inputs that break incomplete ones, and the
// vartime Jacobian formulas on the same inputs.
TEST(PointFormulas, ExceptionalInputs) {
  // g is the affine base point, pg the same point in PointP256 form, and inf the default point,
  // which the checks below treat as infinity.
  const AffinePointP256 g = kBasePoint;
  const PointP256 pg = point_from_affine(g);
  const PointP256 inf;
  // An all-ones mask selects negation, giving -G.
  const PointP256 neg_g = point_negate_if(~uint64_t{0}, pg);
  auto affine_of = [](const PointP256& p) {
    if (point_is_infinity_mask(p)) return std::string("infinity");
    const AffinePointP256 a = point_to_affine(p);
    Bytes32 x, y;
    fe_to_bytes(a.x, x.data());
    fe_to_bytes(a.y, y.data());
    return point_text(to_hex(x), to_hex(y));
  };
  auto jac_of = [](const JacobianP256& p) {
    if (jacobian_is_infinity_vartime(p)) return std::string("infinity");
    const AffinePointP256 a = jacobian_to_affine(p);
    Bytes32 x, y;
    fe_to_bytes(a.x, x.data());
    fe_to_bytes(a.y, y.data());
    return point_text(to_hex(x), to_hex(y));
  };
  // Expected strings come from reference arithmetic, not from the code under test.
  const std::string two_g = describe(ref_point_add(ref_g(), ref_g()));
  const std::string one_g = describe(ref_g());

  // Complete addition must handle infinity on either side, equal operands and opposite operands,
  // with no special case from the caller.
  EXPECT_EQ(affine_of(point_add(inf, inf)), "infinity");
  EXPECT_EQ(affine_of(point_add(inf, pg)), one_g);
  EXPECT_EQ(affine_of(point_add(pg, inf)), one_g);
  EXPECT_EQ(affine_of(point_add(pg, pg)), two_g);
  EXPECT_EQ(affine_of(point_add(pg, neg_g)), "infinity");
  EXPECT_EQ(affine_of(point_double(inf)), "infinity");
  EXPECT_EQ(affine_of(point_double(pg)), two_g);
  EXPECT_EQ(affine_of(point_add_mixed(inf, g)), one_g);
  EXPECT_EQ(affine_of(point_add_mixed(pg, g)), two_g);
  EXPECT_EQ(affine_of(point_add_mixed(neg_g, g)), "infinity");
  // A point with Z != 1 (2G from the doubling) added to itself.
  const PointP256 p2 = point_double(pg);
  EXPECT_EQ(affine_of(point_add(p2, p2)), describe(ref_point_mul(ref_small(4), ref_g())));

  // The default Jacobian point must be infinity, as the checks below require.
  const JacobianP256 jinf;
  const JacobianP256 jg = jacobian_from_affine(g);
  JacobianP256 jneg = jg;
  // Negating y gives -G in Jacobian form.
  jneg.y = -jneg.y;
  // The vartime Jacobian formulas must give the same results on the same exceptional inputs.
  EXPECT_EQ(jac_of(jacobian_add_vartime(jinf, jinf)), "infinity");
  EXPECT_EQ(jac_of(jacobian_add_vartime(jinf, jg)), one_g);
  EXPECT_EQ(jac_of(jacobian_add_vartime(jg, jinf)), one_g);
  EXPECT_EQ(jac_of(jacobian_add_vartime(jg, jg)), two_g);
  EXPECT_EQ(jac_of(jacobian_add_vartime(jg, jneg)), "infinity");
  EXPECT_EQ(jac_of(jacobian_double(jinf)), "infinity");
  EXPECT_EQ(jac_of(jacobian_double(jg)), two_g);
  EXPECT_EQ(jac_of(jacobian_add_affine_vartime(jinf, g)), one_g);
  EXPECT_EQ(jac_of(jacobian_add_affine_vartime(jg, g)), two_g);
  EXPECT_EQ(jac_of(jacobian_add_affine_vartime(jneg, g)), "infinity");
  // j2 is 2G with Z ≠ 1, so these sums exercise operands not on Z = 1.
  const JacobianP256 j2 = jacobian_double(jg);
  EXPECT_EQ(jac_of(jacobian_add_vartime(j2, j2)), describe(ref_point_mul(ref_small(4), ref_g())));
  EXPECT_EQ(jac_of(jacobian_add_vartime(j2, jg)), describe(ref_point_mul(ref_small(3), ref_g())));
  // The same cases with the second operand's powers of Z cached (Z != 1 in j2).
  EXPECT_EQ(jac_of(jacobian_add_cached_vartime(jinf, jacobian_cache(jg))), one_g);
  EXPECT_EQ(jac_of(jacobian_add_cached_vartime(jg, jacobian_cache(jinf))), one_g);
  EXPECT_EQ(jac_of(jacobian_add_cached_vartime(j2, jacobian_cache(j2))),
            describe(ref_point_mul(ref_small(4), ref_g())));
  EXPECT_EQ(jac_of(jacobian_add_cached_vartime(jg, jacobian_cache(jneg))), "infinity");
  EXPECT_EQ(jac_of(jacobian_add_cached_vartime(jg, jacobian_cache(j2))), describe(ref_point_mul(ref_small(3), ref_g())));
  // The constant-time incomplete additions on ordinary inputs (distinct,
  // finite, not opposite), both Z != 1 and one Z == 1.
  const JacobianP256 j3 = jacobian_add_unchecked(j2, jg);
  // The unchecked additions get only ordinary operands here: 2G + G, 3G + 2G and 3G + G.
  EXPECT_EQ(jac_of(j3), describe(ref_point_mul(ref_small(3), ref_g())));
  EXPECT_EQ(jac_of(jacobian_add_unchecked(j3, j2)), describe(ref_point_mul(ref_small(5), ref_g())));
  EXPECT_EQ(jac_of(jacobian_add_affine_unchecked(j3, g)), describe(ref_point_mul(ref_small(4), ref_g())));
  // And with the second operand's powers of Z cached, as k*P adds its table
  // entries: Z != 1 on both sides, then on one side only.
  EXPECT_EQ(jac_of(jacobian_add_cached_unchecked(j3, jacobian_cache(j2))),
            describe(ref_point_mul(ref_small(5), ref_g())));
  EXPECT_EQ(jac_of(jacobian_add_cached_unchecked(jg, jacobian_cache(j3))),
            describe(ref_point_mul(ref_small(4), ref_g())));
  EXPECT_EQ(jac_of(jacobian_add_cached_unchecked(j2, jacobian_cache(jg))),
            describe(ref_point_mul(ref_small(3), ref_g())));
}

TEST(BaseTable, OddMultiplesForVerification) {
  const BaseOddTableP256& table = base_odd_table();
  // Entry j holds (2j + 1)G, so j = 0 is G itself; the checks run through the last index,
  // kBaseOddEntries - 1.
  for (int j : {0, 1, 2, 31, 63, 64, kBaseOddEntries - 1}) {
    Bytes32 x, y;
    fe_to_bytes(table.entry[j].x, x.data());
    fe_to_bytes(table.entry[j].y, y.data());
    EXPECT_EQ(describe(RefPoint{false, ref_from_bytes(x), ref_from_bytes(y)}),
              describe(ref_point_mul(ref_small(static_cast<uint32_t>(2 * j + 1)), ref_g())))
        << j;
  }
}

TEST(BaseTable, EntriesAreTheDocumentedMultiples) {
  // entry[i][j] = (j + 1) * 2^(7i) * G, spot-checked against the reference.
  const BaseTableP256& table = base_table();
  // The first, second, a middle and the last window, each at its first two and last two entries.
  for (int i : {0, 1, 18, kBaseWindows - 1}) {
    for (int j : {0, 1, kBaseTableEntries - 2, kBaseTableEntries - 1}) {
      Ref k = ref_small(static_cast<uint32_t>(j + 1));
      // Doubling k mod n kBaseWindowBits·i times gives (j + 1)·2^(kBaseWindowBits·i), the scalar
      // whose multiple of G entry[i][j] must hold.
      for (int s = 0; s < kBaseWindowBits * i; ++s) k = ref_add_mod(k, k, ref_n());
      Bytes32 x, y;
      fe_to_bytes(table.entry[i][j].x, x.data());
      fe_to_bytes(table.entry[i][j].y, y.data());
      EXPECT_EQ(describe(RefPoint{false, ref_from_bytes(x), ref_from_bytes(y)}), describe(ref_point_mul(k, ref_g())))
          << i << "," << j;
    }
  }
}

}  // namespace
}  // namespace brm::core::test
