#include "core/cpu_features.h"

namespace brm::core {

#if defined(__x86_64__)
#define CORE_X86_64 1
#else
#define CORE_X86_64 0
#endif

namespace cpu_detail {
bool g_use_mulx_adx = false;
bool g_use_sha_ni = false;
}  // namespace cpu_detail

namespace {

struct Detected {
  bool sha_ni = false;
  bool mulx_adx = false;
};

Detected detect() {
  Detected d;
#if CORE_X86_64
  // Detection may run before the runtime's own initialisation of the CPU
  // model data, so initialise it explicitly.
  __builtin_cpu_init();
  // The SHA-256 kernel also uses SSSE3 (byte shuffles) and SSE4.1 (blends).
  d.sha_ni = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  d.mulx_adx = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
#ifdef BRM_CT_VALGRIND
  // valgrind's emulated processor executes mulx/adcx/adox but reports no
  // ADX, so the constant-time test could not reach that path. Both paths are
  // portable as far as valgrind is concerned; the test picks each in turn.
  d.mulx_adx = true;
#endif
#endif
  return d;
}

const Detected& detected() {
  static const Detected d = detect();
  return d;
}

// Picks the fastest implementations during static initialisation.
struct SelectAtStartup {
  SelectAtStartup() {
    cpu_detail::g_use_sha_ni = detected().sha_ni;
    cpu_detail::g_use_mulx_adx = detected().mulx_adx;
  }
} const select_at_startup;

}  // namespace

bool cpu_supports(Sha256Impl impl) { return impl == Sha256Impl::kPortable || detected().sha_ni; }
bool cpu_supports(MulImpl impl) { return impl == MulImpl::kPortable || detected().mulx_adx; }

Sha256Impl sha256_impl() { return cpu_detail::g_use_sha_ni ? Sha256Impl::kShaNi : Sha256Impl::kPortable; }
MulImpl mul_impl() { return cpu_detail::g_use_mulx_adx ? MulImpl::kMulxAdx : MulImpl::kPortable; }

bool set_sha256_impl(Sha256Impl impl) {
  if (!cpu_supports(impl)) return false;
  cpu_detail::g_use_sha_ni = impl == Sha256Impl::kShaNi;
  return true;
}

bool set_mul_impl(MulImpl impl) {
  if (!cpu_supports(impl)) return false;
  cpu_detail::g_use_mulx_adx = impl == MulImpl::kMulxAdx;
  return true;
}

}  // namespace brm::core
