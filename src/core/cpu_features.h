#pragma once
// The optional x86-64 instruction-set extensions the core can use, and the
// switches that choose between an accelerated and a portable implementation.
//
// Detection runs once, during static initialisation, and sets each switch to
// the fastest implementation the processor supports. Until then (and on
// every other architecture) the switches read "portable", which is always
// correct, so code that runs before detection is merely slower.
//
// The switches are process-wide. The set_* functions exist for tests and
// benchmarks that compare the implementations; they must not be called while
// another thread is using the core. They refuse (return false, change
// nothing) an implementation the processor lacks, or the build left out.
//
// The choice between implementations depends only on the processor, never on
// data, and both implementations give identical results.

namespace brm::core {

// SHA-256 compression: plain C++, or the SHA extensions (sha256rnds2 etc.).
enum class Sha256Impl { kPortable, kShaNi };
// 256-bit Montgomery multiplication mod p and mod n: plain C++, or
// mulx/adcx/adox (BMI2 + ADX) assembly.
enum class MulImpl { kPortable, kMulxAdx };
// Constant-time table scans of the scalar multiplications (ct_lookup.h):
// 16-byte SSE2 vectors (every x86-64 processor) or plain words elsewhere,
// or 32-byte AVX2 vectors.
enum class LookupImpl { kPortable, kAvx2 };
// AES: constant-time plain C++ (the S-box computed, not looked up), or the
// AES instructions (aesenc etc.).
enum class AesImpl { kPortable, kAesNi };

bool cpu_supports(Sha256Impl impl);
bool cpu_supports(MulImpl impl);
bool cpu_supports(LookupImpl impl);
bool cpu_supports(AesImpl impl);

Sha256Impl sha256_impl();
MulImpl mul_impl();
LookupImpl lookup_impl();
AesImpl aes_impl();

bool set_sha256_impl(Sha256Impl impl);
bool set_mul_impl(MulImpl impl);
bool set_lookup_impl(LookupImpl impl);
bool set_aes_impl(AesImpl impl);

namespace cpu_detail {
// Read on every multiplication and every hashed block, hence plain flags
// rather than calls.
extern bool g_use_mulx_adx;
extern bool g_use_sha_ni;
extern bool g_use_avx2;
extern bool g_use_aes_ni;
}  // namespace cpu_detail

}  // namespace brm::core
