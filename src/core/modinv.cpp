#include "core/modinv.h"

#include "core/ct.h"
#include "core/scalar_p256.h"
#include "core/sha256.h"

namespace brm::core {
namespace {

// Ten batches of 59 steps: 590, the bound for 256-bit inputs (see
// modinv.h). Each batch's matrix starts at 8 times the identity, so that
// after 59 steps it is still scaled by 2^62, the unit of the updates below.
constexpr int kStepsPerBatch = 59;
constexpr int kBatches = 10;
constexpr uint64_t kMatrixStart = 8;
static_assert(kMatrixStart << kStepsPerBatch == uint64_t{1} << 62);
constexpr uint64_t kMask62 = (uint64_t{1} << 62) - 1;

// Signed62: the integer sum_i v[i] * 2^(62 i), i = 0..4. f, g, d and e need a
// sign and a few bits beyond 256, and 62-bit limbs leave room in a 64-bit
// word for the carries of the matrix products. Normalised form: v[0..3] in
// [0, 2^62), v[4] any sign (it carries the sign of the whole value).
struct Signed62 {
  int64_t v[5];
};

// The modulus in Signed62 form and its inverse mod 2^62.
struct Modulus {
  Signed62 m;
  uint64_t m_inv62;
};

// The transition matrix of one batch, scaled by 2^62: the new f and g are
// (u f + v g) / 2^62 and (q f + r g) / 2^62. |u| + |v| <= 2^62 and
// |q| + |r| <= 2^62 (each step at most doubles a row's sum of magnitudes).
struct Transition {
  int64_t u, v, q, r;
};

constexpr Signed62 to_signed62(const U256& a) {
  return Signed62{{static_cast<int64_t>(a.w[0] & kMask62),
                   static_cast<int64_t>(((a.w[0] >> 62) | (a.w[1] << 2)) & kMask62),
                   static_cast<int64_t>(((a.w[1] >> 60) | (a.w[2] << 4)) & kMask62),
                   static_cast<int64_t>(((a.w[2] >> 58) | (a.w[3] << 6)) & kMask62),
                   static_cast<int64_t>(a.w[3] >> 56)}};
}

// For a normalised value in [0, 2^256).
constexpr U256 from_signed62(const Signed62& a) {
  const uint64_t v0 = static_cast<uint64_t>(a.v[0]), v1 = static_cast<uint64_t>(a.v[1]);
  const uint64_t v2 = static_cast<uint64_t>(a.v[2]), v3 = static_cast<uint64_t>(a.v[3]);
  const uint64_t v4 = static_cast<uint64_t>(a.v[4]);
  return U256{{v0 | (v1 << 62), (v1 >> 2) | (v2 << 60), (v2 >> 4) | (v3 << 58), (v3 >> 6) | (v4 << 56)}};
}

// m^-1 mod 2^62 for odd m, by Newton iteration (each step doubles the
// number of correct low bits; m is its own inverse to 3 bits).
constexpr uint64_t inverse_mod_2_62(uint64_t m) {
  uint64_t inv = m;
  for (int i = 0; i < 5; ++i) inv *= 2 - m * inv;
  return inv & kMask62;
}

constexpr Modulus make_modulus(const U256& m) { return Modulus{to_signed62(m), inverse_mod_2_62(m.w[0])}; }

constexpr Modulus kModP = make_modulus(U256{{0xFFFFFFFFFFFFFFFFu, 0x00000000FFFFFFFFu, 0, 0xFFFFFFFF00000001u}});
constexpr Modulus kModN = make_modulus(kScalarN);
static_assert((kModP.m_inv62 * 0xFFFFFFFFFFFFFFFFu & kMask62) == 1);
static_assert((kModN.m_inv62 * kScalarN.w[0] & kMask62) == 1);

// Runs 59 divsteps on f and g known only modulo 2^64: after i steps the low
// 64 - i bits are still exact, and each step reads one bit. delta is carried
// as zeta = -(delta + 1/2), an integer since delta starts at 1/2, so that
// delta > 0 is simply the sign bit of zeta. Returns the new zeta and the
// transition matrix. Constant time: the case of each step becomes masks.
//
// With neg = (delta > 0) and odd = (g is odd) as masks, one step is
//   g = g + ((neg ? -f : f) & odd)       g - f, g + f or g
//   swap = neg & odd
//   f = f + (g & swap)                   the old g on a swap, else unchanged
//   zeta = (swap ? ~zeta : zeta) - 1     delta becomes 1 - delta or 1 + delta
//   g = g / 2
// and the rows of the matrix follow the same recipe, except that the factor
// 1/2 is kept on the other side: the f row doubles instead of g halving.
// The negation of f depends on delta alone, not on g, so it is ready before
// the bit of g is known; everything is updated in place, which keeps the
// whole state in registers.
int64_t divsteps_59(int64_t zeta_in, uint64_t f, uint64_t g, Transition& t) {
  // Unsigned wrap-around arithmetic; the final values fit int64_t.
  uint64_t zeta = static_cast<uint64_t>(zeta_in);
  uint64_t u = kMatrixStart, v = 0, q = 0, r = kMatrixStart;
  for (int i = 0; i < kStepsPerBatch; ++i) {
    const uint64_t neg = ct_barrier(static_cast<uint64_t>(static_cast<int64_t>(zeta) >> 63));
    const uint64_t odd = ct_barrier(0 - (g & 1));
    g += ((f ^ neg) - neg) & odd;
    q += ((u ^ neg) - neg) & odd;
    r += ((v ^ neg) - neg) & odd;
    const uint64_t swap = neg & odd;
    zeta = (zeta ^ swap) - 1;
    f += g & swap;
    u += q & swap;
    v += r & swap;
    g >>= 1;
    u <<= 1;
    v <<= 1;
  }
  t = Transition{static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q), static_cast<int64_t>(r)};
  return static_cast<int64_t>(zeta);
}

// The same 59 divsteps for public inputs, with branches: a run of zero bits
// of g (steps that only halve g and double the f row) is taken at once, and
// each odd step does only the work of its case.
int64_t divsteps_59_vartime(int64_t zeta_in, uint64_t f, uint64_t g, Transition& t) {
  uint64_t zeta = static_cast<uint64_t>(zeta_in);
  uint64_t u = kMatrixStart, v = 0, q = 0, r = kMatrixStart;
  int left = kStepsPerBatch;
  for (;;) {
    // Trailing zeros of g, at most the steps left (the or-ed bit caps it).
    const int zeros = __builtin_ctzll(g | (uint64_t{1} << left));
    g >>= zeros;
    u <<= zeros;
    v <<= zeros;
    zeta -= static_cast<uint64_t>(zeros);
    left -= zeros;
    if (left == 0) break;
    // g is odd.
    if (static_cast<int64_t>(zeta) < 0) {  // delta > 0: (f, g) = (g, (g - f)/2)
      const uint64_t old_g = g, old_q = q, old_r = r;
      g -= f;
      q -= u;
      r -= v;
      f = old_g;
      u = old_q;
      v = old_r;
      zeta = ~zeta - 1;
    } else {  // (f, g) = (f, (g + f)/2)
      g += f;
      q += u;
      r += v;
      zeta -= 1;
    }
    g >>= 1;
    u <<= 1;
    v <<= 1;
    --left;
  }
  t = Transition{static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q), static_cast<int64_t>(r)};
  return static_cast<int64_t>(zeta);
}

using i128 = __int128;

// (f, g) = ((u f + v g) / 2^62, (q f + r g) / 2^62). The divisions are exact
// (the matrix was built to clear the low 62 bits), and |f|, |g| never grow.
void update_fg(Signed62& f, Signed62& g, const Transition& t) {
  i128 cf = i128{t.u} * f.v[0] + i128{t.v} * g.v[0];
  i128 cg = i128{t.q} * f.v[0] + i128{t.r} * g.v[0];
  cf >>= 62;
  cg >>= 62;
  for (int i = 1; i < 5; ++i) {
    cf += i128{t.u} * f.v[i] + i128{t.v} * g.v[i];
    cg += i128{t.q} * f.v[i] + i128{t.r} * g.v[i];
    f.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cf) & kMask62);
    g.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cg) & kMask62);
    cf >>= 62;
    cg >>= 62;
  }
  f.v[4] = static_cast<int64_t>(cf);
  g.v[4] = static_cast<int64_t>(cg);
}

// Limbs 0..3 into [0, 2^62), carrying into the next limb; value unchanged.
constexpr void carry(Signed62& a) {
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 62;
    a.v[i] &= static_cast<int64_t>(kMask62);
  }
}

constexpr Signed62 twice(Signed62 a) {
  for (int i = 0; i < 5; ++i) a.v[i] *= 2;
  carry(a);
  return a;
}

// The multiples of m used by the final reduction: m, 2m, 4m, 8m, 16m.
struct Multiples {
  Signed62 m[5];
};

constexpr Multiples make_multiples(const Signed62& m) {
  Multiples r{};
  r.m[0] = m;
  for (int j = 1; j < 5; ++j) r.m[j] = twice(r.m[j - 1]);
  return r;
}

constexpr Multiples kMultiplesP = make_multiples(kModP.m);
constexpr Multiples kMultiplesN = make_multiples(kModN.m);

// All ones if the normalised value a is negative.
uint64_t negative_mask(const Signed62& a) { return ct_barrier(static_cast<uint64_t>(a.v[4] >> 63)); }

// (d, e) = ((u d + v e) / 2^62, (q d + r e) / 2^62), both mod m. Before
// dividing, a multiple k*m with k in [0, 2^62) is added to clear the low 62
// bits: k = -(u d + v e) * m^-1 mod 2^62. Nothing is reduced here: if d and e
// lie in (-B m, B m), the results lie in (-B m, (B + 1) m), because
// |u| + |v| <= 2^62 and k*m < 2^62 m. From B = 1 at the start, ten batches
// leave d in (-11m, 11m) (below 2^260: the top limb has room), and one
// reduction at the end deals with that.
void update_de(Signed62& d, Signed62& e, const Transition& t, const Modulus& mod) {
  const uint64_t d0 = static_cast<uint64_t>(d.v[0]), e0 = static_cast<uint64_t>(e.v[0]);
  const uint64_t u = static_cast<uint64_t>(t.u), v = static_cast<uint64_t>(t.v);
  const uint64_t q = static_cast<uint64_t>(t.q), r = static_cast<uint64_t>(t.r);
  const int64_t kd = static_cast<int64_t>((0 - (u * d0 + v * e0)) * mod.m_inv62 & kMask62);
  const int64_t ke = static_cast<int64_t>((0 - (q * d0 + r * e0)) * mod.m_inv62 & kMask62);
  i128 cd = i128{t.u} * d.v[0] + i128{t.v} * e.v[0] + i128{kd} * mod.m.v[0];
  i128 ce = i128{t.q} * d.v[0] + i128{t.r} * e.v[0] + i128{ke} * mod.m.v[0];
  cd >>= 62;
  ce >>= 62;
  for (int i = 1; i < 5; ++i) {
    cd += i128{t.u} * d.v[i] + i128{t.v} * e.v[i] + i128{kd} * mod.m.v[i];
    ce += i128{t.q} * d.v[i] + i128{t.r} * e.v[i] + i128{ke} * mod.m.v[i];
    d.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(cd) & kMask62);
    e.v[i - 1] = static_cast<int64_t>(static_cast<uint64_t>(ce) & kMask62);
    cd >>= 62;
    ce >>= 62;
  }
  d.v[4] = static_cast<int64_t>(cd);
  e.v[4] = static_cast<int64_t>(ce);
}

// a = a + (b & mask), normalised.
void add_masked(Signed62& a, const Signed62& b, uint64_t mask) {
  for (int i = 0; i < 5; ++i) a.v[i] += static_cast<int64_t>(static_cast<uint64_t>(b.v[i]) & mask);
  carry(a);
}

// a = a - b unless that is negative; scratch receives the difference.
void subtract_if_not_negative(Signed62& a, const Signed62& b, Signed62& scratch) {
  for (int i = 0; i < 5; ++i) scratch.v[i] = a.v[i] - b.v[i];
  carry(scratch);
  const uint64_t keep = negative_mask(scratch);
  for (int i = 0; i < 5; ++i) {
    const uint64_t kept = ct_select_u64(keep, static_cast<uint64_t>(a.v[i]), static_cast<uint64_t>(scratch.v[i]));
    a.v[i] = static_cast<int64_t>(kept);
  }
}

bool is_zero_vartime(const Signed62& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3] | a.v[4]) == 0; }

U256 modinv(const U256& x, const Modulus& mod, const Multiples& multiples, bool vartime) {
  // Invariants: f = d*x and g = e*x (mod m).
  struct State {
    Signed62 f, g, d, e, scratch;
    Transition t;
  } s{mod.m, to_signed62(x), {{0, 0, 0, 0, 0}}, {{1, 0, 0, 0, 0}}, {{0, 0, 0, 0, 0}}, {0, 0, 0, 0}};
  int64_t zeta = -1;  // -(delta + 1/2), delta = 1/2
  for (int batch = 0; batch < kBatches; ++batch) {
    const uint64_t f_low = static_cast<uint64_t>(s.f.v[0]) | (static_cast<uint64_t>(s.f.v[1]) << 62);
    const uint64_t g_low = static_cast<uint64_t>(s.g.v[0]) | (static_cast<uint64_t>(s.g.v[1]) << 62);
    if (vartime) {
      // Public input: stop as soon as g = 0, after which steps change nothing.
      if (is_zero_vartime(s.g)) break;
      zeta = divsteps_59_vartime(zeta, f_low, g_low, s.t);
    } else {
      zeta = divsteps_59(zeta, f_low, g_low, s.t);
    }
    update_de(s.d, s.e, s.t, mod);
    update_fg(s.f, s.g, s.t);
  }
  // Now g = 0 and f = +-1, so x^-1 = +-d mod m. (For x = 0, f = m and d = 0.)
  // Take the sign of f, then reduce from (-11m, 11m): add 16m if negative,
  // leaving [0, 16m), then subtract 8m, 4m, 2m and m wherever that stays
  // non-negative.
  const uint64_t flip = negative_mask(s.f);
  for (int i = 0; i < 5; ++i) s.d.v[i] = static_cast<int64_t>((static_cast<uint64_t>(s.d.v[i]) ^ flip) - flip);
  carry(s.d);
  add_masked(s.d, multiples.m[4], negative_mask(s.d));
  for (int j = 3; j >= 0; --j) subtract_if_not_negative(s.d, multiples.m[j], s.scratch);
  const U256 result = from_signed62(s.d);
  secure_wipe(&s, sizeof s);
  return result;
}

}  // namespace

U256 modinv_p(const U256& x) { return modinv(x, kModP, kMultiplesP, false); }

U256 modinv_n(const U256& x) { return modinv(x, kModN, kMultiplesN, false); }

U256 modinv_n_vartime(const U256& x) { return modinv(x, kModN, kMultiplesN, true); }

}  // namespace brm::core
