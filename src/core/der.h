#pragma once
// DER as EC keys use it: single-octet tags, definite lengths in short or long
// form, OBJECT IDENTIFIER contents, and the shortest-form length writer.
//
// Reading works on a `DerSpan`, a pointer with an explicit size.  The reader
// never touches an octet outside the span, whatever a length octet claims:
// it reports the contents that are actually present (clamped to the span's
// end) beside the position just past the element as the element declares it.
// That declared end may lie beyond the span, or beyond 2^64; callers compare
// it with the size of what they read, which is how truncated or overlong
// elements are noticed.  Nothing here rejects a non-minimal long form, an
// indefinite-form octet (0x80, read as length 0) or a high-tag-number octet
// (taken as a one-octet tag): the key readers built on top decide.
//
// The functions branch on the octets they read.  Keys parsed here are public
// apart from the private scalar, whose contents are only located and copied,
// never inspected.
//
// Header-only, plain C++20, no allocation, no exceptions.

#include <cstddef>
#include <cstdint>

namespace brm::core {

// A read-only range [data, data + size).  A default-constructed span is empty.
struct DerSpan {
  const uint8_t* data = nullptr;
  size_t size = 0;

  // The part [offset, offset + count), clamped to this span.
  constexpr DerSpan sub(size_t offset, size_t count) const {
    if (offset >= size) return DerSpan{data + size, 0};
    const size_t left = size - offset;
    return DerSpan{data + offset, count < left ? count : left};
  }
};

// A position that may lie past the end of its span, as far as a declared
// length carries it.  `value` is exact unless `overflow` says the position is
// 2^64 or more.
struct DerPos {
  uint64_t value = 0;
  bool overflow = false;

  // Whether the position is exactly `n`.
  constexpr bool equals(size_t n) const { return !overflow && value == n; }
  // Whether the position is below `n` (and so names an octet of a span of size n).
  constexpr bool below(size_t n) const { return !overflow && value < n; }
};

enum class DerStatus : uint8_t {
  kOk = 0,
  kNoTag,     // the position is at or past the end of the span: no tag octet
  kNoLength,  // the tag is the span's last octet: no first length octet (`tag` is set)
};

// One element as read.  Offsets are relative to the span that was read.
struct DerTlv {
  uint8_t tag = 0;
  uint8_t length_octet = 0;          // the first length octet
  uint8_t long_form_count = 0;       // long form: the number of length octets announced (0 for short form)
  size_t long_form_offset = 0;       // long form: where the length octets start
  size_t long_form_present = 0;      // long form: how many of them the span holds
  uint64_t length = 0;               // declared contents length (of the length octets present)
  bool length_overflow = false;      // the declared length is 2^64 or more
  size_t value_offset = 0;           // contents present in the span ...
  size_t value_size = 0;             // ... clamped to its end
  DerPos next;                       // element start + header + declared length

  constexpr DerSpan value(DerSpan in) const { return DerSpan{in.data + value_offset, value_size}; }
  // Whether the span holds every contents octet the element declares.
  constexpr bool complete() const { return !length_overflow && value_size == length; }
};

// Reads the element whose tag octet is at `pos`:
//  1. the tag is the octet at pos;
//  2. the first length octet follows it;
//  3. with bit 0x80 set, its low 7 bits announce that many long-form length
//     octets, read big-endian from those the span holds (none present: 0);
//     otherwise the octet itself is the length;
//  4. the contents are the `length` octets after the header, as far as the
//     span holds them;
//  5. `next` is pos + 2 + (announced length octets) + length.
// Fails only when the tag octet or the first length octet is missing.
constexpr DerStatus der_read_tlv(DerSpan in, size_t pos, DerTlv* out) {
  *out = DerTlv{};
  if (pos >= in.size) return DerStatus::kNoTag;
  out->tag = in.data[pos];
  if (in.size - pos < 2) return DerStatus::kNoLength;
  const uint8_t first = in.data[pos + 1];
  out->length_octet = first;
  size_t offset = pos + 2;  // <= in.size
  uint64_t announced = 0;
  if (first & 0x80) {
    const size_t count = first & 0x7F;
    const size_t left = in.size - offset;
    const size_t present = count < left ? count : left;
    out->long_form_count = static_cast<uint8_t>(count);
    out->long_form_offset = offset;
    out->long_form_present = present;
    // Big-endian value of the octets present; leading zeros do not count
    // towards the 64 bits.
    uint64_t length = 0;
    bool overflow = false;
    for (size_t k = 0; k < present; ++k) {
      if (length >> 56) overflow = true;
      length = (length << 8) | in.data[offset + k];
    }
    out->length = overflow ? 0 : length;
    out->length_overflow = overflow;
    announced = count;
  } else {
    out->length = first;
  }
  // Contents: from just after the announced length octets, clamped.
  const uint64_t start = static_cast<uint64_t>(offset) + announced;
  out->value_offset = start < in.size ? static_cast<size_t>(start) : in.size;
  const size_t left = in.size - out->value_offset;
  out->value_size = (out->length_overflow || out->length > left) ? left : static_cast<size_t>(out->length);
  // Declared end; positions fit in 64 bits until the length does not.
  if (out->length_overflow || out->length > UINT64_MAX - start) {
    out->next = DerPos{0, true};
  } else {
    out->next = DerPos{start + out->length, false};
  }
  return DerStatus::kOk;
}

// Reads the element at `pos` when the position itself may be past the span or
// past 2^64 (a `next` of an earlier read).  Such a position has no tag octet.
constexpr DerStatus der_read_tlv(DerSpan in, DerPos pos, DerTlv* out) {
  if (!pos.below(in.size)) {
    *out = DerTlv{};
    return DerStatus::kNoTag;
  }
  return der_read_tlv(in, static_cast<size_t>(pos.value), out);
}

// ---------------------------------------------------------------- OIDs

enum class OidStatus : uint8_t {
  kOk = 0,
  kEmpty,        // no contents octet at all
  kUnfinished,   // the last sub-identifier has bit 0x80 set and a non-zero value
  kArcTooLarge,  // an arc (finished or not) does not fit in 64 bits
  kStopped,      // the callback asked to stop
};

// Walks the arcs of OBJECT IDENTIFIER contents and hands each to `emit`
// (a callable taking uint64_t and returning false to stop):
//  - the first octet alone gives two arcs, octet / 40 and octet % 40, with no
//    special case for a first arc of 2;
//  - every later octet adds its low 7 bits to an accumulator, and an octet
//    with bit 0x80 clear ends the sub-identifier and emits it;
//  - a trailing unfinished sub-identifier whose value is still 0 (trailing
//    0x80 octets) is dropped silently; a non-zero one is kUnfinished.
// kArcTooLarge is reported as soon as an accumulator would pass 64 bits; the
// arcs emitted before then are valid but the walk is incomplete.
template <class Emit>
constexpr OidStatus der_oid_arcs(DerSpan oid, Emit&& emit) {
  if (oid.size == 0) return OidStatus::kEmpty;
  const uint8_t first = oid.data[0];
  if (!emit(static_cast<uint64_t>(first / 40))) return OidStatus::kStopped;
  if (!emit(static_cast<uint64_t>(first % 40))) return OidStatus::kStopped;
  uint64_t n = 0;
  for (size_t k = 1; k < oid.size; ++k) {
    const uint8_t b = oid.data[k];
    if (n >> 57) return OidStatus::kArcTooLarge;
    n = (n << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      if (!emit(n)) return OidStatus::kStopped;
      n = 0;
    }
  }
  return n != 0 ? OidStatus::kUnfinished : OidStatus::kOk;
}

// ---------------------------------------------------------------- writing

// Number of octets of the shortest-form length: 1 below 0x80, otherwise one
// count octet and the minimal big-endian octets of the length.
constexpr size_t der_length_size(uint64_t length) {
  if (length < 0x80) return 1;
  size_t n = 0;
  for (uint64_t v = length; v != 0; v >>= 8) ++n;
  return 1 + n;
}

// Writes the shortest-form length octets to `out` (room for der_length_size
// octets, at most 9) and returns how many were written.
constexpr size_t der_write_length(uint64_t length, uint8_t* out) {
  const size_t size = der_length_size(length);
  if (size == 1) {
    out[0] = static_cast<uint8_t>(length);
    return 1;
  }
  out[0] = static_cast<uint8_t>(0x80 | (size - 1));
  for (size_t k = size - 1; k >= 1; --k) {
    out[k] = static_cast<uint8_t>(length);
    length >>= 8;
  }
  return size;
}

// Size of a whole element (tag, length octets, contents) with `length`
// contents octets.
constexpr size_t der_tlv_size(size_t length) { return 1 + der_length_size(length) + length; }

// Appends elements front to back into a caller's buffer.  Writing past
// `capacity` writes nothing and leaves `ok()` false; the caller sizes the
// buffer with der_tlv_size, so that is a bug, never a user error.
class DerWriter {
 public:
  constexpr DerWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}

  // Tag and length octets of an element whose contents follow.
  constexpr void header(uint8_t tag, size_t length) {
    uint8_t buf[10] = {tag};
    const size_t n = 1 + der_write_length(length, buf + 1);
    bytes(buf, n);
  }
  constexpr void byte(uint8_t b) { bytes(&b, 1); }
  constexpr void bytes(const uint8_t* p, size_t n) {
    if (!ok_ || n > capacity_ - size_) {
      ok_ = false;
      return;
    }
    for (size_t k = 0; k < n; ++k) out_[size_ + k] = p[k];
    size_ += n;
  }
  // A whole element with the given contents.
  constexpr void tlv(uint8_t tag, const uint8_t* p, size_t n) {
    header(tag, n);
    bytes(p, n);
  }

  constexpr bool ok() const { return ok_; }
  constexpr size_t size() const { return size_; }

 private:
  uint8_t* out_;
  size_t capacity_;
  size_t size_ = 0;
  bool ok_ = true;
};

}  // namespace brm::core
