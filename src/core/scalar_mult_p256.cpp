#include "core/scalar_mult_p256.h"

#include "core/base_table_p256.h"
#include "core/check.h"
#include "core/ct_lookup.h"
#include "core/scalar_p256.h"
#include "core/wipe.h"

namespace brm::core {
namespace {

// Windows of the variable-base multiplication: 5-bit Booth digits in
// [-16, 16], a per-call table of P..16P, and 52 windows (bit positions up to
// 259) so that the top window's highest bit is always zero.
constexpr int kVarWindowBits = 5;
constexpr int kVarWindows = 52;
constexpr int kVarTableEntries = 1 << (kVarWindowBits - 1);

// Width of the wNAF recoding of u2 in verification: odd digits in [-15, 15]
// against a table of Q, 3Q, ..., 15Q. (u1 uses the wider precomputed table
// of odd multiples of G, see base_table_p256.h.)
constexpr int kWnafBits = 5;
constexpr int kWnafTableEntries = 1 << (kWnafBits - 2);

// Returns table[index - 1], or (0, 0) when index is 0, reading every entry
// (ct_lookup.h).
AffinePointP256 select_affine(const AffinePointP256* table, int count, uint64_t index) {
  return ct_lookup(table, count, index);
}

// Width-w non-adjacent form of a public k: digits[i] is zero or odd in
// (-2^(w-1), 2^(w-1)), at most one of any w consecutive digits is nonzero,
// and sum digits[i] * 2^i = k. Returns the number of digits (at most 257);
// the rest of digits[] is zero.
//
// The scan carries 1 into the bits above every negative digit. Where the
// bit plus that carry is even, the digit is 0 (and the carry passes on);
// where it is odd, the next w bits plus the carry give an odd value v, which
// becomes the digit v, or v - 2^w with a carry when v >= 2^(w-1); the
// following w - 1 digits are then 0.
int wnaf_vartime(const U256& k, int w, int16_t digits[258]) {
  for (int i = 0; i < 258; ++i) digits[i] = 0;
  int len = 0;
  uint64_t carry = 0;
  int bit = 0;
  while (bit < 256) {
    if (((k.w[bit >> 6] >> (bit & 63)) & 1) == carry) {
      ++bit;
      continue;
    }
    const int now = 256 - bit < w ? 256 - bit : w;
    int64_t word = static_cast<int64_t>(u256_bits(k, bit, now) + carry);
    carry = static_cast<uint64_t>(word >> (w - 1)) & 1;
    word -= static_cast<int64_t>(carry << w);
    digits[bit] = static_cast<int16_t>(word);
    len = bit + 1;
    bit += now;
  }
  if (carry != 0) {
    digits[256] = 1;
    len = 257;
  }
  return len;
}

}  // namespace

BoothDigit booth_digit(const U256& k, int i, int w) {
  CORE_DCHECK(w >= 2 && w <= 16 && i >= 0);
  const uint64_t bits = i == 0 ? u256_bits(k, 0, w) << 1 : u256_bits(k, w * i - 1, w + 1);
  const uint64_t value = bits >> 1;
  const uint64_t carry = bits & 1;
  const uint64_t top = value >> (w - 1);
  // value + carry - 2^w * top, in two's complement, then its absolute value.
  const uint64_t digit = value + carry - (top << w);
  const uint64_t neg_mask = ct_mask_from_bit(top);
  return BoothDigit{(digit ^ neg_mask) - neg_mask, top};
}

JacobianP256 base_mult(const U256& k) {
  CORE_DCHECK(u256_less_than_vartime(k, kScalarN));
  // acc = sum over windows of digit_i * 2^(7i) * G, one mixed addition per
  // window and no doublings. The sequence of operations never depends on k:
  // a zero digit still performs the addition and a select discards it.
  //
  // The scalar is made odd first: an even k is replaced by n - k, which is
  // odd since n is, and the result negated at the end ((n - k)G = -kG). Odd
  // k' makes the lowest digit odd, hence nonzero, so acc starts from a
  // table entry, not from infinity. Every addition is then the cheaper
  // incomplete Jacobian one, which fails only for acc = infinity or
  // acc = +-entry, and neither can happen for 1 <= k' < n:
  // after windows 0..i-1, acc = c*G where c, the value of those digits, is
  // the low 7i bits of k' minus 2^(7i) when the next bit is set, so c is odd
  // (nonzero) and |c| <= 2^(7i-1); the entry is d*2^(7i)*G with
  // 1 <= |d| <= 64. Below the top window, c -+ d*2^(7i) is nonzero and
  // below 2^(7i+7) <= 2^252 < n in absolute value, so the points differ.
  // In the top window (i = 36) a nonzero d is in [1, 16] (the recoding
  // leaves it no sign) and 0 < k' = c + d*2^252 < n. acc = -entry would need
  // k' = 0 (mod n). acc = entry would need c - d*2^252, which lies in
  // [-2^256 - 2^251, -2^251] (above -2n), to be -n, so k' = 2d*2^252 - n;
  // k' < n then forces d*2^252 < n, d <= 15, and
  // c = d*2^252 - n <= 15*2^252 - n < -2^251, out of c's range.
  //
  // k = 0 becomes k' = n, for which the argument fails; the result is
  // replaced by infinity at the end, by a mask like everything else.
  const BaseTableP256& table = base_table();
  const uint64_t k_is_zero = u256_is_zero_mask(k);
  const uint64_t negate = ct_mask_zero(k.w[0] & 1);
  U256 k_odd;
  u256_sub(k_odd, kScalarN, k);
  k_odd = u256_select(negate, k_odd, k);
  JacobianP256 acc;
  AffinePointP256 entry;
  BoothDigit digit{};
  ScopedWipe wipe_k(k_odd);
  ScopedWipe wipe_entry(entry);
  ScopedWipe wipe_digit(digit);
  ScopedWipe wipe_acc(acc);
  auto signed_entry = [&](int i) {
    digit = booth_digit(k_odd, i, kBaseWindowBits);
    entry = select_affine(table.entry[i], kBaseTableEntries, digit.magnitude);
    entry.y = fe_select(ct_mask_from_bit(digit.negative), -entry.y, entry.y);
  };
  signed_entry(0);
  acc = jacobian_from_affine(entry);
  for (int i = 1; i < kBaseWindows; ++i) {
    signed_entry(i);
    acc = jacobian_select(ct_mask_zero(digit.magnitude), acc, jacobian_add_affine_unchecked(acc, entry));
  }
  acc.y = fe_select(negate, -acc.y, acc.y);
  return jacobian_select(k_is_zero, JacobianP256{}, acc);
}

PointP256 point_mult(const U256& k, const AffinePointP256& p) {
  CORE_DCHECK(affine_is_on_curve_vartime(p));
  // Per-call table: table[j] = (j + 1) * P, Jacobian, with Z^2 and Z^3
  // cached (each entry is added about three times, each time saving a
  // squaring and a product). Even multiples are doublings of half their size
  // (a doubling is cheaper than an addition), odd ones add P to the even one
  // below. For j >= 2, j*P is neither infinity nor +-P (P has order n), so
  // the incomplete mixed addition is exact.
  JacobianCachedP256 table[kVarTableEntries];
  ScopedWipe wipe_table(table);
  table[0].p = jacobian_from_affine(p);
  for (int j = 2; j <= kVarTableEntries; j += 2) {
    table[j - 1].p = jacobian_double(table[j / 2 - 1].p);                                      // j*P
    if (j < kVarTableEntries) table[j].p = jacobian_add_affine_unchecked(table[j - 1].p, p);  // (j+1)*P
  }
  for (JacobianCachedP256& e : table) e = jacobian_cache(e.p);

  // Fixed windows from the top: five doublings and one addition per window,
  // all in Jacobian coordinates. The sequence of operations never depends on
  // k: a zero digit still performs the addition (on a dummy operand) and a
  // select discards it.
  //
  // Windows 51..1 use the incomplete addition. Before window i is added,
  // acc = 32*V*P, where V = sum_{j > i} digit_j * 2^(5(j-i-1)) is the value
  // of the windows above, which the recoding makes floor(k / 2^(5i+5)) plus
  // one bit, so 0 <= 32*V <= k/2^(5i) + 32. For i >= 1 that is below
  // n - 16; the entry is d*P with 1 <= |d| <= 16. If V = 0, acc is infinity
  // and the entry itself is the sum (acc_is_infinity tracks this: the lowest
  // nonzero digit cannot be cancelled by multiples of 32). Otherwise
  // 32 <= 32*V < n - 16, so 32*V -+ d lies strictly between 0 and n: acc is
  // finite and neither +-entry. Window 0 has no such bound (k may be close
  // to n), so it uses the complete projective formula.
  JacobianP256 acc;
  uint64_t acc_is_infinity = ~uint64_t{0};
  JacobianCachedP256 entry;
  BoothDigit digit{};
  ScopedWipe wipe_acc(acc);
  ScopedWipe wipe_entry(entry);
  ScopedWipe wipe_digit(digit);
  for (int i = kVarWindows - 1; i >= 1; --i) {
    if (i != kVarWindows - 1) {
      for (int d = 0; d < kVarWindowBits; ++d) acc = jacobian_double(acc);
    }
    digit = booth_digit(k, i, kVarWindowBits);
    entry = ct_lookup(table, kVarTableEntries, digit.magnitude);
    entry.p.y = fe_select(ct_mask_from_bit(digit.negative), -entry.p.y, entry.p.y);
    const uint64_t digit_is_zero = ct_mask_zero(digit.magnitude);
    const JacobianP256 sum = jacobian_select(acc_is_infinity, entry.p, jacobian_add_cached_unchecked(acc, entry));
    acc = jacobian_select(digit_is_zero, acc, sum);
    acc_is_infinity &= digit_is_zero;
  }
  for (int d = 0; d < kVarWindowBits; ++d) acc = jacobian_double(acc);
  digit = booth_digit(k, 0, kVarWindowBits);
  entry = ct_lookup(table, kVarTableEntries, digit.magnitude);
  entry.p.y = fe_select(ct_mask_from_bit(digit.negative), -entry.p.y, entry.p.y);
  // acc is a doubled point, so its Y is nonzero even when it is infinity
  // (see jacobian_to_projective). A zero digit leaves the all-zero entry,
  // which is no point at all: the select discards that sum.
  PointP256 result = jacobian_to_projective(acc);
  result = point_select(ct_mask_zero(digit.magnitude), result, point_add(result, jacobian_to_projective(entry.p)));
  return result;
}

JacobianP256 double_base_mult_vartime(const U256& u1, const U256& u2, const AffinePointP256& q) {
  CORE_DCHECK(affine_is_on_curve_vartime(q));
  // Interleaved (Straus) double-and-add over the wNAF digits of both
  // scalars: one shared chain of doublings, additions of odd multiples of G
  // (width 10, precomputed) and of Q (width 5, built here). Scalars are
  // reduced first so that the recoding cannot overflow.
  const BaseOddTableP256& g_table = base_odd_table();
  JacobianCachedP256 q_table[kWnafTableEntries];  // Q, 3Q, ..., 15Q
  JacobianP256 odd = jacobian_from_affine(q);
  const JacobianCachedP256 q2 = jacobian_cache(jacobian_double(odd));
  q_table[0] = jacobian_cache(odd);
  for (int j = 1; j < kWnafTableEntries; ++j) {
    odd = jacobian_add_cached_vartime(odd, q2);
    q_table[j] = jacobian_cache(odd);
  }

  int16_t g_digits[258] = {};
  int16_t q_digits[258] = {};
  const int g_len = wnaf_vartime(u256_reduce_once(u1, kScalarN), kBaseWnafBits, g_digits);
  const int q_len = wnaf_vartime(u256_reduce_once(u2, kScalarN), kWnafBits, q_digits);

  JacobianP256 acc;
  for (int i = (g_len > q_len ? g_len : q_len) - 1; i >= 0; --i) {
    acc = jacobian_double(acc);
    if (const int d = q_digits[i]; d > 0) {
      acc = jacobian_add_cached_vartime(acc, q_table[(d - 1) / 2]);
    } else if (d < 0) {
      JacobianCachedP256 neg = q_table[(-d - 1) / 2];
      neg.p.y = -neg.p.y;
      acc = jacobian_add_cached_vartime(acc, neg);
    }
    if (const int d = g_digits[i]; d > 0) {
      acc = jacobian_add_affine_vartime(acc, g_table.entry[(d - 1) / 2]);
    } else if (d < 0) {
      AffinePointP256 neg = g_table.entry[(-d - 1) / 2];
      neg.y = -neg.y;
      acc = jacobian_add_affine_vartime(acc, neg);
    }
  }
  return acc;
}

}  // namespace brm::core
