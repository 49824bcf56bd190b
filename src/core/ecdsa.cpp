// ECDSA over P-256 with SHA-256 (SEC 1 v2 sections 4.1.3 and 4.1.4).
//
// The hash is a 32-byte digest, so e is the whole digest read as an integer
// (the group order has 256 bits: nothing to truncate), reduced mod n where
// the arithmetic needs it.

#include <cstring>

#include "core/check.h"
#include "core/ct.h"
#include "core/fe_p256.h"
#include "core/p256.h"
#include "core/point_jacobian_p256.h"
#include "core/point_p256.h"
#include "core/scalar_mult_p256.h"
#include "core/scalar_p256.h"
#include "core/wipe.h"

namespace brm::core {
namespace {

// (n - 1) / 2: a signature's s is "low" when s <= this.
constexpr U256 kHalfN = {{(kScalarN.w[0] >> 1) | (kScalarN.w[1] << 63), (kScalarN.w[1] >> 1) | (kScalarN.w[2] << 63),
                          (kScalarN.w[2] >> 1) | (kScalarN.w[3] << 63), kScalarN.w[3] >> 1}};

Status fail(Status status, uint8_t sig[64]) {
  std::memset(sig, 0, 64);
  return status;
}

}  // namespace

Status ecdsa_p256_sign(const uint8_t d[32], const uint8_t hash[32], const uint8_t k[32], uint8_t sig[64]) {
  // The caller validates the key (debug builds check it; the constant-time
  // build compiles the checks out, as they look at the secret).
  CORE_DCHECK(p256_less_than_n_vartime(d) && !u256_is_zero_vartime(u256_from_be(d)));
  // Step 1: R = k*G (the caller supplies k, normally from the RFC 6979 DRBG).
  U256 k_value = u256_reduce_once(u256_from_be(k), kScalarN);
  ScopedWipe wipe_k_value(k_value);
  JacobianP256 big_r = base_mult(k_value);
  ScopedWipe wipe_big_r(big_r);
  // k = 0 (mod n) is a caller error; reporting it reveals nothing more.
  const bool infinity = ct_declassify(jacobian_is_infinity_mask(big_r));
  if (infinity) return fail(Status::kInfinity, sig);

  // Steps 2-3: r = x(R) mod n. x < p < 2n, so one conditional subtraction.
  // r is published in the signature anyway.
  AffinePointP256 r_affine = jacobian_to_affine(big_r);
  ScopedWipe wipe_r_affine(r_affine);
  const ScalarP256 r = scalar_from_u256(fe_to_u256(r_affine.x));
  const bool r_zero = ct_declassify(scalar_is_zero_mask(r));
  if (r_zero) return fail(Status::kRZero, sig);

  // Steps 4-6: s = k^-1 (e + r d) mod n.
  const ScalarP256 e = scalar_from_bytes(hash);
  const ScalarP256 dd = scalar_from_bytes(d);
  const ScalarP256 kk = scalar_from_u256(k_value);
  const ScalarP256 s = scalar_inv(kk) * (e + r * dd);
  const bool s_zero = ct_declassify(scalar_is_zero_mask(s));
  if (s_zero) return fail(Status::kSZero, sig);

  // Low-s form: (r, s) and (r, n - s) are both valid, emit the one with
  // s <= (n - 1)/2. s is about to be published, but until it is, it is
  // handled like the secrets it was computed from: the choice uses a mask.
  U256 s_value = scalar_to_u256(s);
  ScopedWipe wipe_s_value(s_value);
  U256 s_negated;
  ScopedWipe wipe_s_negated(s_negated);
  u256_sub(s_negated, kScalarN, s_value);
  const uint64_t high = u256_lt_mask(kHalfN, s_value);
  s_value = u256_select(high, s_negated, s_value);

  scalar_to_bytes(r, sig);
  u256_to_be(s_value, sig + 32);
  return Status::kOk;
}

bool ecdsa_p256_verify_vartime(const uint8_t hash[32], const uint8_t sig[64], const uint8_t qx[32], const uint8_t qy[32]) {
  // Step 1: r and s must lie in [1, n - 1].
  const U256 r = u256_from_be(sig);
  const U256 s = u256_from_be(sig + 32);
  if (u256_is_zero_vartime(r) || !u256_less_than_vartime(r, kScalarN)) return false;
  if (u256_is_zero_vartime(s) || !u256_less_than_vartime(s, kScalarN)) return false;

  // Public key validation: coordinates below p and on the curve. The affine
  // form cannot encode infinity, and with cofactor 1 every finite curve
  // point has order n, so no n*Q check is needed.
  if (!p256_is_on_curve_vartime(qx, qy)) return false;
  const AffinePointP256 q{fe_from_bytes(qx), fe_from_bytes(qy)};

  // Steps 2-5: e = hash, w = s^-1, u1 = e w, u2 = r w, X = u1 G + u2 Q.
  const ScalarP256 w = scalar_from_u256(scalar_inv_vartime(s));
  const ScalarP256 u1 = scalar_from_bytes(hash) * w;
  const ScalarP256 u2 = scalar_from_u256(r) * w;
  const JacobianP256 x = double_base_mult_vartime(scalar_to_u256(u1), scalar_to_u256(u2), q);
  if (jacobian_is_infinity_vartime(x)) return false;

  // Steps 6-8: accept iff x(X) mod n == r. The affine x is X / Z^2 and lies
  // in [0, p); x mod n == r means x == r or x == r + n (the latter only
  // possible when r + n < p). Compare X with r Z^2 in the field instead of
  // inverting Z.
  const FeP256 z2 = fe_sqr(x.z);
  if (fe_equal_vartime(x.x, fe_from_u256(r) * z2)) return true;
  U256 r_plus_n;
  if (u256_add(r_plus_n, r, kScalarN) == 0 && u256_less_than_vartime(r_plus_n, fe_detail::kP)) {
    return fe_equal_vartime(x.x, fe_from_u256(r_plus_n) * z2);
  }
  return false;
}

}  // namespace brm::core
