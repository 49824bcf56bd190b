// Constant-time modular inversion (divsteps) for both moduli, against the
// reference's binary extended Euclid.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/modinv.h"
#include "ref_bignum.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

U256 u256_of(const Ref& a) { return u256_from_be(ref_to_bytes(a).data()); }

Ref ref_of(const U256& a) {
  Bytes32 b;
  u256_to_be(a, b.data());
  return ref_from_bytes(b);
}

// 2^e as a Ref (e < 256).
Ref ref_pow2(int e) {
  Ref r;
  r.w[e / 32] = uint32_t{1} << (e % 32);
  return r;
}

struct Modulus {
  const char* name;
  const Ref& (*ref)();
  U256 (*inv)(const U256&);
};

class ModInv : public ::testing::TestWithParam<Modulus> {};

// Values whose divstep sequences differ a lot: tiny values and powers of
// two (long runs of halvings, delta growing large), m - 1, m - 2, (m +- 1)/2,
// limbs that are all ones or all zeros, and random values.
std::vector<Ref> inputs(const Ref& m) {
  std::vector<Ref> v = {ref_small(1), ref_small(2), ref_small(3), ref_small(0xFFFFFFFF)};
  for (int e : {31, 32, 63, 64, 128, 191, 192, 224, 255}) v.push_back(ref_mod(ref_pow2(e), m));
  v.push_back(ref_sub_mod(ref_small(0), ref_small(1), m));  // m - 1
  v.push_back(ref_sub_mod(ref_small(0), ref_small(2), m));  // m - 2
  v.push_back(ref_half_mod(ref_small(1), m));               // (m + 1) / 2
  v.push_back(ref_sub_mod(ref_half_mod(ref_small(1), m), ref_small(1), m));  // (m - 1) / 2
  TestRng rng(21);
  for (int i = 0; i < 400; ++i) {
    Ref x = ref_mod(ref_from_bytes(i % 2 ? rng.bytes32() : rng.structured_bytes32()), m);
    if (ref_is_zero(x)) x = ref_small(5);
    v.push_back(x);
  }
  return v;
}

TEST_P(ModInv, MatchesReference) {
  const Ref& m = GetParam().ref();
  for (const Ref& x : inputs(m)) {
    SCOPED_TRACE(to_hex(ref_to_bytes(x)));
    const Ref inv = ref_of(GetParam().inv(u256_of(x)));
    ASSERT_EQ(inv, ref_inv_mod(x, m));
    ASSERT_EQ(ref_mul_mod(inv, x, m), ref_small(1));
  }
}

TEST_P(ModInv, ZeroMapsToZero) { EXPECT_TRUE(u256_is_zero_vartime(GetParam().inv(U256{}))); }

INSTANTIATE_TEST_SUITE_P(P256, ModInv,
                         ::testing::Values(Modulus{"p", ref_p, modinv_p}, Modulus{"n", ref_n, modinv_n},
                                           Modulus{"n_vartime", ref_n, modinv_n_vartime}),
                         [](const ::testing::TestParamInfo<Modulus>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brm::core::test
