// libFuzzer target for the DER reader and the OID walker of core/der.h.
//
// Every input is read at every position, and every element whose contents
// are present is read again recursively as if it were constructed, the way
// the key readers descend.  Each read is checked against a slow reference
// that follows the same rules with 128-bit arithmetic; the contents must lie
// inside the span.  Each element's contents are also walked as OBJECT
// IDENTIFIER contents and checked against a reference walk.  Any mismatch
// traps, and AddressSanitizer reports any read outside the input (libFuzzer
// hands the input in a buffer of exactly its size).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/der.h"

namespace {

using brm::core::DerPos;
using brm::core::DerSpan;
using brm::core::DerStatus;
using brm::core::DerTlv;
using brm::core::OidStatus;

[[noreturn]] void fail() { __builtin_trap(); }
void check(bool ok) {
  if (!ok) fail();
}

// The element at `pos` by the slow rules.
void check_read(DerSpan in, size_t pos) {
  DerTlv t;
  const DerStatus status = brm::core::der_read_tlv(in, pos, &t);
  if (pos >= in.size) return check(status == DerStatus::kNoTag);
  if (pos + 1 >= in.size) return check(status == DerStatus::kNoLength && t.tag == in.data[pos]);
  check(status == DerStatus::kOk);
  check(t.tag == in.data[pos]);
  const uint8_t first = in.data[pos + 1];
  size_t announced = 0;
  unsigned __int128 length = first;
  bool overflow = false;
  if (first & 0x80) {
    announced = first & 0x7F;
    length = 0;
    int significant = 0;
    for (size_t k = pos + 2; k < pos + 2 + announced && k < in.size; ++k) {
      if (significant > 0 || in.data[k] != 0) ++significant;
      length = significant > 8 ? length : (length << 8) | in.data[k];
    }
    overflow = significant > 8;
  }
  const size_t start = pos + 2 + announced;
  const size_t offset = start < in.size ? start : in.size;
  const size_t left = in.size - offset;
  const size_t present = (overflow || length > left) ? left : static_cast<size_t>(length);
  check(t.length_overflow == overflow);
  check(overflow || t.length == static_cast<uint64_t>(length));
  check(t.value_offset == offset && t.value_size == present);
  check(t.value_offset <= in.size && t.value_size <= in.size - t.value_offset);
  const unsigned __int128 next = static_cast<unsigned __int128>(start) + length;
  const bool next_overflow = overflow || next > UINT64_MAX;
  check(t.next.overflow == next_overflow);
  check(next_overflow || t.next.value == static_cast<uint64_t>(next));
}

// Arcs of OID contents by the slow rules: returns the status it expects.
OidStatus reference_oid(DerSpan oid, std::vector<unsigned __int128>& arcs) {
  if (oid.size == 0) return OidStatus::kEmpty;
  arcs.push_back(oid.data[0] / 40);
  arcs.push_back(oid.data[0] % 40);
  unsigned __int128 n = 0;
  for (size_t k = 1; k < oid.size; ++k) {
    if (n >> 57) return OidStatus::kArcTooLarge;
    n = (n << 7) | (oid.data[k] & 0x7F);
    if (!(oid.data[k] & 0x80)) {
      arcs.push_back(n);
      n = 0;
    }
  }
  return n != 0 ? OidStatus::kUnfinished : OidStatus::kOk;
}

void check_oid(DerSpan oid) {
  std::vector<unsigned __int128> expected;
  const OidStatus want = reference_oid(oid, expected);
  std::vector<uint64_t> got;
  const OidStatus status = brm::core::der_oid_arcs(oid, [&](uint64_t arc) {
    got.push_back(arc);
    return true;
  });
  check(status == want);
  if (status == OidStatus::kArcTooLarge) return;  // arcs so far only
  check(got.size() == expected.size());
  for (size_t i = 0; i < got.size(); ++i) check(got[i] == expected[i]);
}

// Reads the elements of `in` one after another from the start, as the key
// readers do, descending into present contents.
void walk(DerSpan in, int depth) {
  if (depth > 8) return;
  DerPos pos{0, false};
  for (int count = 0; count < 64; ++count) {
    DerTlv t;
    if (brm::core::der_read_tlv(in, pos, &t) != DerStatus::kOk) return;
    const DerSpan value = t.value(in);
    check(value.data >= in.data && value.data + value.size <= in.data + in.size);
    check_oid(value);
    walk(value, depth + 1);
    if (!t.next.below(in.size)) return;
    check(t.next.value > pos.value);  // progress
    pos = t.next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const DerSpan in{data, size};
  for (size_t pos = 0; pos <= size + 1; ++pos) check_read(in, pos);
  walk(in, 0);
  check_oid(in);
  // Writing a length and reading it back gives the same length.
  if (size >= 8) {
    uint64_t length = 0;
    for (int k = 0; k < 8; ++k) length = (length << 8) | data[k];
    uint8_t buf[12] = {0x04};
    const size_t n = 1 + brm::core::der_write_length(length, buf + 1);
    check(n == 1 + brm::core::der_length_size(length));
    DerTlv t;
    check(brm::core::der_read_tlv(DerSpan{buf, n}, 0, &t) == DerStatus::kOk);
    check(!t.length_overflow && t.length == length && t.value_size == 0);
    const unsigned __int128 end = static_cast<unsigned __int128>(n) + length;
    check(t.next.overflow == (end > UINT64_MAX));
    check(t.next.overflow || t.next.value == static_cast<uint64_t>(end));
  }
  return 0;
}
