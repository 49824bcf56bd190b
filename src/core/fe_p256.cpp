#include "core/fe_p256.h"

#include "core/check.h"
#include "core/sha256.h"

namespace brm::core {

FeP256 fe_inv(const FeP256& a) {
  // Exponent p - 2, written in 32-bit words from the top:
  //   FFFFFFFF 00000001 00000000 00000000 00000000 FFFFFFFF FFFFFFFF FFFFFFFD.
  // xN below is a^(2^N - 1), a run of N one bits.
  const FeP256 x2 = fe_sqr(a) * a;
  const FeP256 x3 = fe_sqr(x2) * a;
  const FeP256 x6 = fe_sqr_n(x3, 3) * x3;
  const FeP256 x12 = fe_sqr_n(x6, 6) * x6;
  const FeP256 x15 = fe_sqr_n(x12, 3) * x3;
  const FeP256 x30 = fe_sqr_n(x15, 15) * x15;
  const FeP256 x32 = fe_sqr_n(x30, 2) * x2;

  FeP256 t = x32;              // FFFFFFFF
  t = fe_sqr_n(t, 32) * a;     // 00000001
  t = fe_sqr_n(t, 96);         // 00000000 x 3
  t = fe_sqr_n(t, 32) * x32;   // FFFFFFFF
  t = fe_sqr_n(t, 32) * x32;   // FFFFFFFF
  t = fe_sqr_n(t, 30) * x30;   // FFFFFFFD: thirty ones,
  t = fe_sqr_n(t, 2) * a;      //           then binary 01
  return t;
}

FeP256 fe_from_bytes(const uint8_t in[32]) { return fe_from_u256(u256_from_be(in)); }

void fe_to_bytes(const FeP256& a, uint8_t out[32]) {
  CORE_DCHECK(fe_is_reduced_vartime(a));
  U256 plain = fe_to_u256(a);
  u256_to_be(plain, out);
  secure_wipe(&plain, sizeof plain);
}

}  // namespace brm::core
