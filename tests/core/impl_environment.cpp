// Runs the suite on a chosen implementation of the accelerated kernels.
//
// BRM_CORE_IMPL=portable selects the portable SHA-256 compression, the
// portable Montgomery multiplication, the portable table scans and the
// portable AES before any test runs, so that every test exercises them even
// on a processor that has the extensions. Without the variable the suite
// runs on what start-up detection chose. CMake registers the suite once each
// way.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/cpu_features.h"

namespace brm::core::test {
namespace {

class ImplEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* choice = std::getenv("BRM_CORE_IMPL");
    if (choice == nullptr) return;
    ASSERT_EQ(std::string(choice), "portable") << "BRM_CORE_IMPL must be unset or \"portable\"";
    ASSERT_TRUE(set_sha256_impl(Sha256Impl::kPortable));
    ASSERT_TRUE(set_mul_impl(MulImpl::kPortable));
    ASSERT_TRUE(set_lookup_impl(LookupImpl::kPortable));
    ASSERT_TRUE(set_aes_impl(AesImpl::kPortable));
  }
};

[[maybe_unused]] const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new ImplEnvironment);

}  // namespace
}  // namespace brm::core::test
