#include "core/fe_p256.h"

#include "core/check.h"
#include "core/modinv.h"
#include "core/sha256.h"

namespace brm::core {

#if CORE_MONT_MULX_ASM
FeP256 fe_detail::mul_portable_call(const FeP256& a, const FeP256& b) { return mul_portable(a, b); }
FeP256 fe_detail::sqr_portable_call(const FeP256& a) { return sqr_portable(a); }
#endif

FeP256 fe_inv(const FeP256& a) {
  // a holds x*R. Its plain inverse is x^-1 * R^-1; one Montgomery product
  // with R^3 makes that x^-1 * R, the Montgomery form of x^-1.
  U256 plain_inv = modinv_p(U256{{a.v[0], a.v[1], a.v[2], a.v[3]}});
  FeP256 inv{{plain_inv.w[0], plain_inv.w[1], plain_inv.w[2], plain_inv.w[3]}};
  secure_wipe(&plain_inv, sizeof plain_inv);
  const FeP256 r3{{fe_detail::kR3.w[0], fe_detail::kR3.w[1], fe_detail::kR3.w[2], fe_detail::kR3.w[3]}};
  const FeP256 r = inv * r3;
  secure_wipe(&inv, sizeof inv);
  return r;
}

FeP256 fe_from_bytes(const uint8_t in[32]) { return fe_from_u256(u256_from_be(in)); }

void fe_to_bytes(const FeP256& a, uint8_t out[32]) {
  CORE_DCHECK(fe_is_reduced_vartime(a));
  U256 plain = fe_to_u256(a);
  u256_to_be(plain, out);
  secure_wipe(&plain, sizeof plain);
}

}  // namespace brm::core
