// The accelerated implementations (SHA extensions; mulx/adcx/adox
// assembly) against the portable ones, on the same inputs, in one process.
// Skipped on processors without the extension. (The whole suite also runs
// once more with only the portable implementations, see CMakeLists.txt.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "core/fe_p256.h"
#include "core/scalar_p256.h"
#include "core/sha256.h"
#include "core/sha256_compress.h"
#include "ref_bignum.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

// Selects an implementation for the lifetime of the object.
class UseSha256 {
 public:
  explicit UseSha256(Sha256Impl impl) : previous_(sha256_impl()) { ok_ = set_sha256_impl(impl); }
  ~UseSha256() { set_sha256_impl(previous_); }
  bool ok() const { return ok_; }

 private:
  Sha256Impl previous_;
  bool ok_;
};

class UseMul {
 public:
  explicit UseMul(MulImpl impl) : previous_(mul_impl()) { ok_ = set_mul_impl(impl); }
  ~UseMul() { set_mul_impl(previous_); }
  bool ok() const { return ok_; }

 private:
  MulImpl previous_;
  bool ok_;
};

TEST(CpuFeatures, SwitchesRefuseWhatTheProcessorLacks) {
  // The portable implementations are always available; an accelerated one
  // can be selected exactly when the processor has it, and a refusal leaves
  // the previous choice in place.
  {
    UseSha256 portable(Sha256Impl::kPortable);
    EXPECT_TRUE(portable.ok());
    EXPECT_EQ(sha256_impl(), Sha256Impl::kPortable);
    UseSha256 shani(Sha256Impl::kShaNi);
    EXPECT_EQ(shani.ok(), cpu_supports(Sha256Impl::kShaNi));
    EXPECT_EQ(sha256_impl(), shani.ok() ? Sha256Impl::kShaNi : Sha256Impl::kPortable);
  }
  {
    UseMul portable(MulImpl::kPortable);
    EXPECT_TRUE(portable.ok());
    EXPECT_EQ(mul_impl(), MulImpl::kPortable);
    UseMul mulx(MulImpl::kMulxAdx);
    EXPECT_EQ(mulx.ok(), cpu_supports(MulImpl::kMulxAdx));
    EXPECT_EQ(mul_impl(), mulx.ok() ? MulImpl::kMulxAdx : MulImpl::kPortable);
  }
}

#if defined(__x86_64__)
TEST(Sha256Impls, ShaExtensionsMatchPortableOnRandomLengths) {
  if (!cpu_supports(Sha256Impl::kShaNi)) GTEST_SKIP() << "no SHA extensions";
  TestRng rng(41);
  std::vector<size_t> lengths = {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096};
  for (int i = 0; i < 200; ++i) lengths.push_back(rng.next() % 700);
  for (size_t len : lengths) {
    Bytes msg(len);
    for (auto& byte : msg) byte = static_cast<uint8_t>(rng.next());
    Bytes32 portable, shani, portable_mac, shani_mac;
    {
      UseSha256 use(Sha256Impl::kPortable);
      sha256(msg.data(), msg.size(), portable.data());
      hmac_sha256(msg.data(), msg.size() / 2, msg.data(), msg.size(), portable_mac.data());
    }
    {
      UseSha256 use(Sha256Impl::kShaNi);
      ASSERT_TRUE(use.ok());
      sha256(msg.data(), msg.size(), shani.data());
      hmac_sha256(msg.data(), msg.size() / 2, msg.data(), msg.size(), shani_mac.data());
    }
    ASSERT_EQ(to_hex(shani), to_hex(portable)) << "length " << len;
    ASSERT_EQ(to_hex(shani_mac), to_hex(portable_mac)) << "length " << len;
  }
}

TEST(Sha256Impls, CompressionKernelsAgreeOnArbitraryStates) {
  // The kernels directly: random chaining values (not just the initial
  // state) and runs of several blocks.
  if (!cpu_supports(Sha256Impl::kShaNi)) GTEST_SKIP() << "no SHA extensions";
  TestRng rng(42);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t blocks = trial % 5;
    Bytes data(64 * blocks);
    for (auto& byte : data) byte = static_cast<uint8_t>(rng.next());
    uint32_t a[8], b[8];
    for (int i = 0; i < 8; ++i) a[i] = b[i] = static_cast<uint32_t>(rng.next());
    sha256_compress_portable(a, data.data(), blocks);
    sha256_compress_shani(b, data.data(), blocks);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(a[i], b[i]) << "trial " << trial << " word " << i;
  }
}
#endif

// Raw Montgomery limbs below the modulus, chosen to drive carries through
// every limb (as in the field and scalar tests).
template <class T>
T raw_below(TestRng& rng, const Ref& m) {
  const Bytes32 b = ref_to_bytes(ref_mod(ref_from_bytes(rng.structured_bytes32()), m));
  T out;
  for (int i = 0; i < 32; ++i) out.v[(31 - i) / 8] |= uint64_t{b[i]} << (8 * ((31 - i) % 8));
  return out;
}

template <class T>
std::string limbs(const T& a) {
  Bytes32 b;
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(a.v[(31 - i) / 8] >> (8 * ((31 - i) % 8)));
  return to_hex(b);
}

// Every operation that goes through the Montgomery kernels, on the same
// operands under both implementations.
struct MulCase {
  const char* name;
  std::string (*run)(TestRng& rng);
};

const MulCase kMulCases[] = {
    {"field_mul",
     [](TestRng& rng) {
       const FeP256 a = raw_below<FeP256>(rng, ref_p()), b = raw_below<FeP256>(rng, ref_p());
       return limbs(a * b);
     }},
    {"field_sqr", [](TestRng& rng) { return limbs(fe_sqr(raw_below<FeP256>(rng, ref_p()))); }},
    {"field_inv", [](TestRng& rng) { return limbs(fe_inv(raw_below<FeP256>(rng, ref_p()))); }},
    {"scalar_mul",
     [](TestRng& rng) {
       const ScalarP256 a = raw_below<ScalarP256>(rng, ref_n()), b = raw_below<ScalarP256>(rng, ref_n());
       return limbs(a * b);
     }},
    {"scalar_sqr", [](TestRng& rng) { return limbs(scalar_sqr(raw_below<ScalarP256>(rng, ref_n()))); }},
    {"scalar_inv", [](TestRng& rng) { return limbs(scalar_inv(raw_below<ScalarP256>(rng, ref_n()))); }},
};

class MulImpls : public ::testing::TestWithParam<MulCase> {};

TEST_P(MulImpls, MulxAdxMatchesPortable) {
  if (!cpu_supports(MulImpl::kMulxAdx)) GTEST_SKIP() << "no BMI2/ADX";
  const int count = std::string(GetParam().name).find("inv") != std::string::npos ? 500 : 20000;
  std::vector<std::string> portable, mulx;
  {
    UseMul use(MulImpl::kPortable);
    TestRng rng(43);
    for (int i = 0; i < count; ++i) portable.push_back(GetParam().run(rng));
  }
  {
    UseMul use(MulImpl::kMulxAdx);
    ASSERT_TRUE(use.ok());
    TestRng rng(43);
    for (int i = 0; i < count; ++i) mulx.push_back(GetParam().run(rng));
  }
  for (int i = 0; i < count; ++i) ASSERT_EQ(mulx[i], portable[i]) << "input " << i;
}

INSTANTIATE_TEST_SUITE_P(Kernels, MulImpls, ::testing::ValuesIn(kMulCases),
                         [](const ::testing::TestParamInfo<MulCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brm::core::test
