// The accelerated implementations (SHA extensions; mulx/adcx/adox
// assembly; AVX2 table scans; AES instructions) against the portable ones,
// on the same inputs, in one process.
// Skipped on processors without the extension. (The whole suite also runs
// once more with only the portable implementations, see CMakeLists.txt.)

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/aes.h"
#include "core/cpu_features.h"
#include "core/ct_lookup.h"
#include "core/fe_p256.h"
#include "core/p256.h"
#include "core/scalar_p256.h"
#include "core/sha256.h"
#include "core/sha256_compress.h"
#include "ref_bignum.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

// Selects an implementation for the lifetime of the object, then restores
// the previous one.
template <class Impl, Impl (*kGet)(), bool (*kSet)(Impl)>
class Use {
 public:
  explicit Use(Impl impl) : previous_(kGet()), ok_(kSet(impl)) {}
  ~Use() { kSet(previous_); }
  bool ok() const { return ok_; }

 private:
  Impl previous_;
  bool ok_;
};

using UseSha256 = Use<Sha256Impl, sha256_impl, set_sha256_impl>;
using UseMul = Use<MulImpl, mul_impl, set_mul_impl>;
using UseLookup = Use<LookupImpl, lookup_impl, set_lookup_impl>;
using UseAes = Use<AesImpl, aes_impl, set_aes_impl>;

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
  {
    UseLookup portable(LookupImpl::kPortable);
    EXPECT_TRUE(portable.ok());
    EXPECT_EQ(lookup_impl(), LookupImpl::kPortable);
    UseLookup avx2(LookupImpl::kAvx2);
    EXPECT_EQ(avx2.ok(), cpu_supports(LookupImpl::kAvx2));
    EXPECT_EQ(lookup_impl(), avx2.ok() ? LookupImpl::kAvx2 : LookupImpl::kPortable);
  }
  {
    UseAes portable(AesImpl::kPortable);
    EXPECT_TRUE(portable.ok());
    EXPECT_EQ(aes_impl(), AesImpl::kPortable);
    UseAes aes_ni(AesImpl::kAesNi);
    EXPECT_EQ(aes_ni.ok(), cpu_supports(AesImpl::kAesNi));
    EXPECT_EQ(aes_impl(), aes_ni.ok() ? AesImpl::kAesNi : AesImpl::kPortable);
  }
}

// Each scan returns entry index - 1, or all zeros for index 0, for rows of
// two and of three 32-byte halves (affine and Jacobian points).
template <size_t kWords>
void check_lookup_scans() {
  struct Row {
    uint64_t w[kWords];
  };
  Row table[33];
  for (int j = 0; j < 33; ++j) {
    for (size_t i = 0; i < kWords; ++i) table[j].w[i] = 0x0101010101010101u * static_cast<uint64_t>(j + 1) + i;
  }
  for (LookupImpl impl : {LookupImpl::kPortable, LookupImpl::kAvx2}) {
    UseLookup use(impl);
    if (!use.ok()) continue;
    for (int count : {16, 32, 33}) {
      for (int index = 0; index <= count; ++index) {
        const Row r = ct_lookup(table, count, static_cast<uint64_t>(index));
        for (size_t i = 0; i < kWords; ++i) {
          EXPECT_EQ(r.w[i], index == 0 ? 0 : table[index - 1].w[i])
              << "scan " << static_cast<int>(impl) << " count " << count << " index " << index << " word " << i;
        }
      }
    }
  }
}

TEST(LookupImpls, EveryScanReturnsTheIndexedEntry) {
  check_lookup_scans<8>();
  check_lookup_scans<12>();
  check_lookup_scans<2>();
}

TEST(LookupImpls, ScalarMultiplicationsAgree) {
  if (!cpu_supports(LookupImpl::kAvx2)) GTEST_SKIP() << "no AVX2";
  TestRng rng(43);
  Bytes32 qx, qy;
  ASSERT_EQ(p256_scalar_base_mult(rng.bytes32().data(), qx.data(), qy.data()), Status::kOk);
  for (int i = 0; i < 8; ++i) {
    const Bytes32 k = rng.bytes32();
    std::array<Bytes32, 2> gx, gy, px, py;
    for (int use_avx2 = 0; use_avx2 < 2; ++use_avx2) {
      UseLookup use(use_avx2 ? LookupImpl::kAvx2 : LookupImpl::kPortable);
      ASSERT_TRUE(use.ok());
      ASSERT_EQ(p256_scalar_base_mult(k.data(), gx[use_avx2].data(), gy[use_avx2].data()), Status::kOk);
      ASSERT_EQ(p256_scalar_mult(k.data(), qx.data(), qy.data(), px[use_avx2].data(), py[use_avx2].data()),
                Status::kOk);
    }
    EXPECT_EQ(gx[0], gx[1]);
    EXPECT_EQ(gy[0], gy[1]);
    EXPECT_EQ(px[0], px[1]);
    EXPECT_EQ(py[0], py[1]);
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

TEST(AesImpls, AesInstructionsMatchPortable) {
  // Random keys of every size and runs of 1 to 8 blocks: both expand the
  // same schedule, and each decrypts what the other encrypts.
  if (!cpu_supports(AesImpl::kAesNi)) GTEST_SKIP() << "no AES instructions";
  TestRng rng(44);
  for (int trial = 0; trial < 300; ++trial) {
    const size_t key_len = 16 + 8 * (trial % 3), blocks = 1 + rng.next() % 8;
    Bytes key(key_len), iv(16), plain(16 * blocks);
    for (Bytes* b : {&key, &iv, &plain}) {
      for (auto& byte : *b) byte = static_cast<uint8_t>(rng.next());
    }
    AesKey portable_key, ni_key;
    Bytes portable_out(plain.size()), ni_out(plain.size()), back(plain.size());
    {
      UseAes use(AesImpl::kPortable);
      ASSERT_TRUE(portable_key.init(key.data(), key.size()));
      portable_key.cbc_encrypt(iv.data(), plain.data(), portable_out.data(), blocks);
    }
    {
      UseAes use(AesImpl::kAesNi);
      ASSERT_TRUE(use.ok());
      ASSERT_TRUE(ni_key.init(key.data(), key.size()));
      ni_key.cbc_encrypt(iv.data(), plain.data(), ni_out.data(), blocks);
      ni_key.cbc_decrypt(iv.data(), portable_out.data(), back.data(), blocks);
    }
    ASSERT_EQ(to_hex(ni_key.round_keys(), 16 * 15), to_hex(portable_key.round_keys(), 16 * 15)) << trial;
    ASSERT_EQ(to_hex(ni_out), to_hex(portable_out)) << "trial " << trial;
    ASSERT_EQ(to_hex(back), to_hex(plain)) << "trial " << trial;
    {
      UseAes use(AesImpl::kPortable);
      portable_key.cbc_decrypt(iv.data(), ni_out.data(), back.data(), blocks);
    }
    ASSERT_EQ(to_hex(back), to_hex(plain)) << "trial " << trial;
  }
}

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

// Field addition and subtraction have x86-64 assembly that needs no
// extension and so has no switch; the portable code is what constant
// evaluation runs. So: the same operations at compile time (portable) and at
// run time (assembly on x86-64), on values that stress the carries and the
// shape of p. The multiplication rides along, as it too falls back to the
// portable code at compile time.
constexpr FeP256 kEdgeValues[] = {
    FeP256{{0, 0, 0, 0}},
    FeP256{{1, 0, 0, 0}},
    FeP256{{0xFFFFFFFFFFFFFFFEu, 0x00000000FFFFFFFFu, 0, 0xFFFFFFFF00000001u}},  // p - 1
    FeP256{{0xFFFFFFFFFFFFFFFDu, 0x00000000FFFFFFFFu, 0, 0xFFFFFFFF00000001u}},  // p - 2
    FeP256{{0xFFFFFFFFFFFFFFFFu, 0x000000007FFFFFFFu, 0x8000000000000000u, 0x7FFFFFFF80000000u}},  // (p - 1) / 2
    FeP256{{0, 0, 0, 0x8000000000000000u}},                                      // 2^255
    FeP256{{1, 0xFFFFFFFF00000000u, 0xFFFFFFFFFFFFFFFFu, 0x00000000FFFFFFFEu}},  // 2^256 - p
    FeP256{{0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFFFFFFFFFFu, 0xFFFFFFFEFFFFFFFFu}},
    FeP256{{0, 0x0000000100000000u, 0, 0xFFFFFFFF00000000u}},
    FeP256{{0x0123456789ABCDEFu, 0xFEDCBA9876543210u, 0x0F1E2D3C4B5A6978u, 0x8796A5B4C3D2E1F0u}},
};
constexpr int kEdgeCount = sizeof kEdgeValues / sizeof kEdgeValues[0];

struct FieldResults {
  std::array<FeP256, kEdgeCount * kEdgeCount> sum, difference, product;
  std::array<FeP256, kEdgeCount> half, square;
};

constexpr FieldResults field_results() {
  FieldResults r{};
  for (int i = 0; i < kEdgeCount; ++i) {
    const FeP256& a = kEdgeValues[i];
    r.half[i] = fe_half(a);
    r.square[i] = fe_sqr(a);
    for (int j = 0; j < kEdgeCount; ++j) {
      const FeP256& b = kEdgeValues[j];
      r.sum[i * kEdgeCount + j] = a + b;
      r.difference[i * kEdgeCount + j] = a - b;
      r.product[i * kEdgeCount + j] = a * b;
    }
  }
  return r;
}

TEST(FieldKernels, ConstantEvaluationMatchesRunTime) {
  static constexpr FieldResults kPortable = field_results();
  const FieldResults run_time = field_results();
  for (int i = 0; i < kEdgeCount * kEdgeCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(limbs(run_time.sum[i]), limbs(kPortable.sum[i]));
    EXPECT_EQ(limbs(run_time.difference[i]), limbs(kPortable.difference[i]));
    EXPECT_EQ(limbs(run_time.product[i]), limbs(kPortable.product[i]));
  }
  for (int i = 0; i < kEdgeCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(limbs(run_time.half[i]), limbs(kPortable.half[i]));
    EXPECT_EQ(limbs(run_time.square[i]), limbs(kPortable.square[i]));
  }
}

}  // namespace
}  // namespace brm::core::test
