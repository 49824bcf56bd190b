#include "core/cpu_features.h"

#include "core/ct_lookup.h"
#include "core/mont_mulx.h"

#if defined(__x86_64__)
#define CORE_X86_64 1
#include <cpuid.h>
#else
#define CORE_X86_64 0
#endif

namespace brm::core {

namespace cpu_detail {
bool g_use_mulx_adx = false;
bool g_use_sha_ni = false;
bool g_use_avx2 = false;
bool g_use_aes_ni = false;
}  // namespace cpu_detail

namespace {

struct Detected {
  bool sha_ni = false;
  bool mulx_adx = false;
  bool avx2 = false;
  bool aes_ni = false;
};

Detected detect() {
  Detected d;
#if CORE_X86_64
  // CPUID leaf 1: ECX bit 9 SSSE3, bit 19 SSE4.1, bit 25 AES. Leaf 7 (subleaf 0): EBX
  // bit 8 BMI2, bit 19 ADX, bit 29 SHA. (Read directly: compilers differ in
  // which names their __builtin_cpu_supports knows.) None of these needs
  // operating-system support beyond the SSE state every x86-64 system saves.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  bool ssse3 = false, sse41 = false, ymm_saved = false;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    ssse3 = (ecx >> 9) & 1;
    sse41 = (ecx >> 19) & 1;
    d.aes_ni = (ecx >> 25) & 1;
    // AVX2 also needs the operating system to save the 256-bit registers:
    // OSXSAVE (ECX bit 27), then XCR0 bits 1 (SSE) and 2 (AVX state).
    if ((ecx >> 27) & 1) {
      unsigned xcr0_lo = 0, xcr0_hi = 0;
      __asm__("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
      ymm_saved = (xcr0_lo & 6) == 6;
    }
  }
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    // The SHA-256 kernel also shuffles bytes (SSSE3) and blends (SSE4.1).
    d.sha_ni = ((ebx >> 29) & 1) && ssse3 && sse41;
    // The multiplier also needs its assembly compiled in (not so in builds
    // that ask for the portable limb code).
    d.mulx_adx = CORE_MONT_MULX_ASM && ((ebx >> 8) & 1) && ((ebx >> 19) & 1);
    // Leaf 7 EBX bit 5: AVX2.
    d.avx2 = CORE_LOOKUP_AVX2 && ((ebx >> 5) & 1) && ymm_saved;
  }
#ifdef BRM_CT_VALGRIND
  // valgrind's emulated processor executes mulx/adcx/adox but does not
  // report ADX, which would keep the constant-time test off that path. In
  // that build the path is always available; the test selects each
  // multiplier in turn.
  d.mulx_adx = CORE_MONT_MULX_ASM;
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
    cpu_detail::g_use_avx2 = detected().avx2;
    cpu_detail::g_use_aes_ni = detected().aes_ni;
  }
} const select_at_startup;

}  // namespace

bool cpu_supports(Sha256Impl impl) { return impl == Sha256Impl::kPortable || detected().sha_ni; }
bool cpu_supports(MulImpl impl) { return impl == MulImpl::kPortable || detected().mulx_adx; }
bool cpu_supports(LookupImpl impl) { return impl == LookupImpl::kPortable || detected().avx2; }
bool cpu_supports(AesImpl impl) { return impl == AesImpl::kPortable || detected().aes_ni; }

Sha256Impl sha256_impl() { return cpu_detail::g_use_sha_ni ? Sha256Impl::kShaNi : Sha256Impl::kPortable; }
MulImpl mul_impl() { return cpu_detail::g_use_mulx_adx ? MulImpl::kMulxAdx : MulImpl::kPortable; }
LookupImpl lookup_impl() { return cpu_detail::g_use_avx2 ? LookupImpl::kAvx2 : LookupImpl::kPortable; }
AesImpl aes_impl() { return cpu_detail::g_use_aes_ni ? AesImpl::kAesNi : AesImpl::kPortable; }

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

bool set_lookup_impl(LookupImpl impl) {
  if (!cpu_supports(impl)) return false;
  cpu_detail::g_use_avx2 = impl == LookupImpl::kAvx2;
  return true;
}

bool set_aes_impl(AesImpl impl) {
  if (!cpu_supports(impl)) return false;
  cpu_detail::g_use_aes_ni = impl == AesImpl::kAesNi;
  return true;
}

}  // namespace brm::core
