#pragma once
// Constant-time modular inversion for the two P-256 moduli (p and n), by
// the "divsteps" of Bernstein and Yang, "Fast constant-time gcd computation
// and modular inversion" (TCHES 2019 / eprint 2019/266).
//
// A divstep maps (delta, f, g), f odd, to
//   (1 - delta, g, (g - f)/2)          if delta > 0 and g is odd,
//   (1 + delta, f, (g + (g mod 2) f)/2) otherwise.
// Started from (1/2, m, x), it keeps f odd, never lets |f| or |g| grow, and
// reaches g = 0 with f = +-gcd(m, x) within 590 steps for inputs below
// 2^256. (The paper's analysis, started from delta = 1, gives
// floor((49*256 + 80)/17) = 742 steps; starting from delta = 1/2 lowers the
// worst case, and 590 is the published bound for 256-bit inputs with that
// start.) Once g = 0, further steps change nothing but delta. Alongside, d and e track f = d*x and
// g = e*x (mod m), so at the end x^-1 = +-d.
//
// The steps run in batches of 59 on the low 64 bits of f and g only (the
// step taken depends on nothing else); each batch yields a 2x2 matrix that is
// then applied to the full f, g, d, e. Ten batches (590 steps) always
// run, whatever the input, and every step is computed with masks: there is
// no branch and no memory index that depends on x. (Typical inputs are done
// after 480 to 540 steps, so tests cannot probe the bound; it rests on the
// analysis.)
//
// Input and output are plain integers (not Montgomery form); callers convert.

#include "core/u256.h"

namespace brm::core {

// x^-1 mod p for x < p; 0 maps to 0.
U256 modinv_p(const U256& x);
// x^-1 mod n for x < n; 0 maps to 0.
U256 modinv_n(const U256& x);
// The same for a public x, in variable time: the same divsteps, with runs
// of halvings taken at once and an early stop once g = 0.
U256 modinv_n_vartime(const U256& x);

}  // namespace brm::core
