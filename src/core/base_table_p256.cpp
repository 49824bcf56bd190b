#include "core/base_table_p256.h"

#include "core/check.h"

namespace brm::core {

namespace {

// Points converted to affine at a time (one inversion each): the projective
// scratch stays small enough for any thread's stack.
constexpr int kMaxBatch = 64;
static_assert(kBaseTableEntries <= kMaxBatch && kBaseOddEntries % kMaxBatch == 0);

// Converts n projective points to affine with a single field inversion
// (Montgomery's simultaneous inversion): with c[j] = z[0] * ... * z[j],
// 1/z[j] = c[j-1] / c[j]. No input may be infinity. The tables hold
// multiples of G only, so this runs on public data.
void batch_to_affine(const PointP256* in, AffinePointP256* out, int n) {
  FeP256 prefix[kMaxBatch];
  CORE_DCHECK(n <= kMaxBatch);
  prefix[0] = in[0].z;
  for (int j = 1; j < n; ++j) prefix[j] = prefix[j - 1] * in[j].z;
  FeP256 inv = fe_inv(prefix[n - 1]);
  for (int j = n - 1; j >= 0; --j) {
    const FeP256 zinv = j > 0 ? inv * prefix[j - 1] : inv;
    if (j > 0) inv = inv * in[j].z;
    out[j] = AffinePointP256{in[j].x * zinv, in[j].y * zinv};
  }
}

void build(BaseTableP256& table) {
  PointP256 base = point_from_affine(kBasePoint);  // 2^(7i) * G for the current window
  PointP256 row[kBaseTableEntries];
  for (int i = 0; i < kBaseWindows; ++i) {
    row[0] = base;
    row[1] = point_double(base);
    for (int j = 2; j < kBaseTableEntries; ++j) row[j] = point_add(row[j - 1], base);
    batch_to_affine(row, table.entry[i], kBaseTableEntries);
    base = point_double(row[kBaseTableEntries - 1]);  // 2 * 64 * base = 2^7 * base
  }
}

void build_odd(BaseOddTableP256& table) {
  // (2j + 1) * G by repeated addition of 2G, kMaxBatch entries at a time.
  PointP256 odd[kMaxBatch];
  const PointP256 g = point_from_affine(kBasePoint);
  const PointP256 g2 = point_double(g);
  PointP256 next = g;
  for (int start = 0; start < kBaseOddEntries; start += kMaxBatch) {
    for (int j = 0; j < kMaxBatch; ++j) {
      odd[j] = next;
      next = point_add(next, g2);
    }
    batch_to_affine(odd, table.entry + start, kMaxBatch);
  }
}

struct BaseOddTableHolder {
  BaseOddTableP256 table;
  BaseOddTableHolder() { build_odd(table); }
};

struct BaseTableHolder {
  BaseTableP256 table;
  BaseTableHolder() { build(table); }
};

}  // namespace

const BaseTableP256& base_table() {
  static const BaseTableHolder holder;
  return holder.table;
}

const BaseOddTableP256& base_odd_table() {
  static const BaseOddTableHolder holder;
  return holder.table;
}

}  // namespace brm::core
