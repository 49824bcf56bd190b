// Throughput of the core operations, in operations per second.
//
// Each benchmark runs its operation in doubling batches until a time budget
// has passed. Inputs change from one call to the next (each call feeds on the
// previous output) so the compiler cannot hoist the work out of the loop.
//
//   core_bench [options] [operation...]
//     --portable      the portable SHA-256 and multiplication code only, for
//                     comparison (default: what start-up detection chose)
//     --rounds R      timed rounds per operation, the best counts (default 5)
//     --seconds S     length of one round (default 0.25)
//     --cpu-time      time rounds by the processor time the process used
//                     (as `openssl speed` does) instead of the wall clock,
//                     so that waiting for a core on a shared machine does
//                     not count
//     operation       the first word of an operation's name ("sign",
//                     "verify", ...): run only those (default: all)

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/cpu_features.h"
#include "core/p256.h"
#include "core/sha256.h"

using namespace brm::core;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 5;
  double round_seconds = 0.25;
  bool cpu_time = false;
  std::vector<std::string> only;  // first words of the operations to run; empty: all
};
Options options;

bool selected(const char* name) {
  if (options.only.empty()) return true;
  const std::string first(name, std::strcspn(name, " "));
  for (const std::string& o : options.only) {
    if (o == first) return true;
  }
  return false;
}

// Seconds on the clock the options choose: the wall clock, or the processor
// time of this process.
double now_seconds() {
  if (options.cpu_time) {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  }
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Runs op for several rounds and reports the best round: the machine may be
// shared, and the fastest round is the one least disturbed by other work.
template <class Op>
void bench(const char* name, Op op) {
  if (!selected(name)) return;
  op();  // warm-up (builds lazily initialised tables)
  double best = 0;
  for (int round = 0; round < options.rounds; ++round) {
    uint64_t iterations = 0;
    uint64_t batch = 1;
    const double start = now_seconds();
    double elapsed = 0;
    while (elapsed < options.round_seconds) {
      for (uint64_t i = 0; i < batch; ++i) op();
      iterations += batch;
      batch *= 2;
      elapsed = now_seconds() - start;
    }
    const double rate = static_cast<double>(iterations) / elapsed;
    if (rate > best) best = rate;
  }
  std::printf("%-28s %12.0f ops/s %10.2f us/op\n", name, best, 1e6 / best);
}

void from_hex(const char* hex, uint8_t out[32]) {
  for (int i = 0; i < 32; ++i) {
    unsigned v = 0;
    std::sscanf(hex + 2 * i, "%2x", &v);
    out[i] = static_cast<uint8_t>(v);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--portable") == 0) {
      set_sha256_impl(Sha256Impl::kPortable);
      set_mul_impl(MulImpl::kPortable);
    } else if (std::strcmp(arg, "--rounds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      options.rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(arg, "--seconds") == 0 && i + 1 < argc && std::atof(argv[i + 1]) > 0) {
      options.round_seconds = std::atof(argv[++i]);
    } else if (std::strcmp(arg, "--cpu-time") == 0) {
      options.cpu_time = true;
    } else if (arg[0] != '-') {
      options.only.emplace_back(arg);
    } else {
      std::fprintf(stderr, "usage: %s [--portable] [--rounds R] [--seconds S] [--cpu-time] [operation...]\n", argv[0]);
      return 2;
    }
  }
  std::printf("SHA-256: %s; multiplication: %s\n",
              sha256_impl() == Sha256Impl::kShaNi ? "SHA extensions" : "portable",
              mul_impl() == MulImpl::kMulxAdx ? "mulx/adcx/adox" : "portable");

  uint8_t d[32], qx[32], qy[32], hash[32], k[32], sig[64];
  from_hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721", d);
  sha256(reinterpret_cast<const uint8_t*>("sample"), 6, hash);
  p256_scalar_base_mult(d, qx, qy);

  uint8_t scalar[32];
  std::memcpy(scalar, d, 32);
  uint8_t x[32], y[32];
  bench("base mult k*G", [&] {
    p256_scalar_base_mult(scalar, x, y);
    scalar[31] ^= x[31];
  });

  bench("scalar mult k*P", [&] {
    p256_scalar_mult(scalar, qx, qy, x, y);
    scalar[31] ^= x[31];
  });

  bench("nonce (RFC 6979)", [&] {
    rfc6979_nonce_p256_sha256(d, hash, sizeof hash, k);
    hash[0] ^= k[31];
  });

  bench("sign (nonce + sign)", [&] {
    rfc6979_nonce_p256_sha256(d, hash, sizeof hash, k);
    ecdsa_p256_sign(d, hash, k, sig);
    hash[0] ^= sig[63];
  });

  // A fixed valid signature: verify never takes its early-exit paths.
  sha256(reinterpret_cast<const uint8_t*>("sample"), 6, hash);
  rfc6979_nonce_p256_sha256(d, hash, sizeof hash, k);
  ecdsa_p256_sign(d, hash, k, sig);
  unsigned accepted = 0;
  bench("verify", [&] { accepted += ecdsa_p256_verify_vartime(hash, sig, qx, qy); });

  uint8_t block[64] = {0};
  bench("sha256 (64 bytes)", [&] {
    sha256(block, sizeof block, hash);
    block[0] ^= hash[0];
  });

  std::printf("(verify accepted %u times)\n", accepted);
  return 0;
}
