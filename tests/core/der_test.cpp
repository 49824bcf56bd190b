// The DER reader and writers of core/der.h, and the text helpers of the key
// codec (modules/codec_util.h, plain C++ as well): constant-time Base64, the
// PEM block search and whitespace removal.
//
// The reader is checked against a slow reference that follows the same rules
// with wide arithmetic, on hand-picked elements and on every position of
// every truncation and many mutations of real key DER.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/der.h"
#include "modules/codec_util.h"
#include "test_util.h"

namespace brm::core::test {
namespace {

DerSpan span(const Bytes& b) { return DerSpan{b.data(), b.size()}; }
Bytes bytes_of(DerSpan s) { return Bytes(s.data, s.data + s.size); }

// ---------------------------------------------------------------- reference reader

// What reading the element at `pos` must give, computed the slow way.
struct RefTlv {
  DerStatus status = DerStatus::kOk;
  uint8_t tag = 0;
  Bytes value;
  bool next_overflow = false;
  uint64_t next = 0;
};

RefTlv ref_read(const Bytes& d, size_t pos) {
  RefTlv r;
  if (pos >= d.size()) {
    r.status = DerStatus::kNoTag;
    return r;
  }
  r.tag = d[pos];
  if (pos + 1 >= d.size()) {
    r.status = DerStatus::kNoLength;
    return r;
  }
  const uint8_t first = d[pos + 1];
  size_t i = pos + 2;
  size_t announced = 0;
  bool length_overflow = false;
  unsigned __int128 length = first;
  if (first & 0x80) {
    announced = first & 0x7F;
    Bytes octets(d.begin() + static_cast<long>(std::min(i, d.size())),
                 d.begin() + static_cast<long>(std::min(i + announced, d.size())));
    while (!octets.empty() && octets.front() == 0) octets.erase(octets.begin());
    length_overflow = octets.size() > 8;
    length = 0;
    for (uint8_t b : octets) length = (length << 8) | b;
  }
  const size_t start = i + announced;
  if (start < d.size()) {
    const unsigned __int128 left = d.size() - start;
    const size_t take = static_cast<size_t>(length_overflow || length > left ? left : length);
    r.value.assign(d.begin() + static_cast<long>(start), d.begin() + static_cast<long>(start + take));
  }
  const unsigned __int128 next = static_cast<unsigned __int128>(start) + length;
  r.next_overflow = length_overflow || next > UINT64_MAX;
  r.next = r.next_overflow ? 0 : static_cast<uint64_t>(next);
  return r;
}

void expect_matches_reference(const Bytes& d, size_t pos) {
  DerTlv t;
  const DerStatus status = der_read_tlv(span(d), pos, &t);
  const RefTlv r = ref_read(d, pos);
  ASSERT_EQ(status, r.status) << to_hex(d) << " at " << pos;
  if (status != DerStatus::kOk) return;
  EXPECT_EQ(t.tag, r.tag);
  // Never past the span, whatever the element claims.
  ASSERT_LE(t.value_offset, d.size());
  ASSERT_LE(t.value_size, d.size() - t.value_offset);
  EXPECT_EQ(to_hex(bytes_of(t.value(span(d)))), to_hex(r.value)) << to_hex(d) << " at " << pos;
  EXPECT_EQ(t.next.overflow, r.next_overflow) << to_hex(d) << " at " << pos;
  if (!r.next_overflow) {
    EXPECT_EQ(t.next.value, r.next) << to_hex(d) << " at " << pos;
  }
  EXPECT_EQ(t.complete(), !t.length_overflow && t.value_size == t.length);
}

// ---------------------------------------------------------------- the reader

struct ReadCase {
  const char* name;
  const char* der;
  size_t pos;
  DerStatus status;
  uint8_t tag;
  const char* value;
  uint64_t next;
  bool next_overflow;
};

class DerReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DerReadCases, ReadsAsDeclared) {
  const ReadCase& c = GetParam();
  const Bytes d = from_hex(c.der);
  DerTlv t;
  ASSERT_EQ(der_read_tlv(span(d), c.pos, &t), c.status);
  if (c.status != DerStatus::kOk) return;
  EXPECT_EQ(t.tag, c.tag);
  EXPECT_EQ(to_hex(bytes_of(t.value(span(d)))), to_hex(from_hex(c.value)));
  EXPECT_EQ(t.next.overflow, c.next_overflow);
  if (!c.next_overflow) {
    EXPECT_EQ(t.next.value, c.next);
  }
  expect_matches_reference(d, c.pos);
}

INSTANTIATE_TEST_SUITE_P(
    Elements, DerReadCases,
    ::testing::Values(
        ReadCase{"short_form", "0402ABCD", 0, DerStatus::kOk, 0x04, "ABCD", 4, false},
        ReadCase{"empty_contents", "0400", 0, DerStatus::kOk, 0x04, "", 2, false},
        ReadCase{"second_element", "0400 0501FF", 2, DerStatus::kOk, 0x05, "FF", 5, false},
        ReadCase{"long_form_one_octet", "048103ABCDEF", 0, DerStatus::kOk, 0x04, "ABCDEF", 6, false},
        ReadCase{"long_form_non_minimal", "04820003ABCDEF", 0, DerStatus::kOk, 0x04, "ABCDEF", 7, false},
        ReadCase{"indefinite_octet_is_zero", "3080", 0, DerStatus::kOk, 0x30, "", 2, false},
        ReadCase{"high_tag_number_octet", "1F0100", 0, DerStatus::kOk, 0x1F, "00", 3, false},
        ReadCase{"contents_cut_short", "040541 42", 0, DerStatus::kOk, 0x04, "4142", 7, false},
        ReadCase{"length_octets_cut_short", "048401", 0, DerStatus::kOk, 0x04, "", 7, false},
        ReadCase{"length_octet_missing", "0481", 0, DerStatus::kOk, 0x04, "", 3, false},
        ReadCase{"eight_length_octets", "0488FFFFFFFFFFFFFFFF", 0, DerStatus::kOk, 0x04, "", 0, true},
        ReadCase{"eight_octets_just_fit", "0488FFFFFFFFFFFFFFF0", 0, DerStatus::kOk, 0x04, "",
                 0xFFFFFFFFFFFFFFF0u + 10, false},
        ReadCase{"nine_octets_with_leading_zero", "048900FFFFFFFFFFFFFFF0", 0, DerStatus::kOk, 0x04, "",
                 0xFFFFFFFFFFFFFFF0u + 11, false},
        ReadCase{"nine_octets_small_value", "0489000000000000000001AA", 0, DerStatus::kOk, 0x04, "AA", 12, false},
        ReadCase{"length_beyond_64_bits", "0489 010000000000000000 AA", 0, DerStatus::kOk, 0x04, "AA", 0, true},
        ReadCase{"127_length_octets_announced", "04FF01", 0, DerStatus::kOk, 0x04, "", 2 + 127 + 1, false},
        ReadCase{"no_tag_empty", "", 0, DerStatus::kNoTag, 0, "", 0, false},
        ReadCase{"no_tag_at_end", "0400", 2, DerStatus::kNoTag, 0, "", 0, false},
        ReadCase{"no_tag_past_end", "0400", 9, DerStatus::kNoTag, 0, "", 0, false},
        ReadCase{"no_length", "04", 0, DerStatus::kNoLength, 0, "", 0, false},
        ReadCase{"no_length_at_end", "040004", 2, DerStatus::kNoLength, 0, "", 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DerRead, PositionsPastTheSpanHaveNoTag) {
  const Bytes d = from_hex("0400");
  DerTlv t;
  EXPECT_EQ(der_read_tlv(span(d), DerPos{1, false}, &t), DerStatus::kNoLength);
  EXPECT_EQ(der_read_tlv(span(d), DerPos{2, false}, &t), DerStatus::kNoTag);
  EXPECT_EQ(der_read_tlv(span(d), DerPos{UINT64_MAX, false}, &t), DerStatus::kNoTag);
  EXPECT_EQ(der_read_tlv(span(d), DerPos{0, true}, &t), DerStatus::kNoTag);
  EXPECT_EQ(der_read_tlv(span(d), DerPos{0, false}, &t), DerStatus::kOk);
}

TEST(DerRead, NextOverflowsWhenPositionPlusLengthPasses64Bits) {
  // Length 2^64 - 1 fits; the element start pushes the end past 2^64.
  Bytes d = from_hex("0000 0488FFFFFFFFFFFFFFFF");
  DerTlv t;
  ASSERT_EQ(der_read_tlv(span(d), 2, &t), DerStatus::kOk);
  EXPECT_FALSE(t.length_overflow);
  EXPECT_EQ(t.length, UINT64_MAX);
  EXPECT_TRUE(t.next.overflow);
  EXPECT_FALSE(t.next.below(d.size()));
  EXPECT_FALSE(t.next.equals(d.size()));
}

TEST(DerRead, LongFormOctetsAreReported) {
  const Bytes d = from_hex("30 83 010000");  // three length octets announced and present, no contents
  DerTlv t;
  ASSERT_EQ(der_read_tlv(span(d), 0, &t), DerStatus::kOk);
  EXPECT_EQ(t.long_form_count, 3);
  EXPECT_EQ(t.long_form_offset, 2u);
  EXPECT_EQ(t.long_form_present, 3u);
  EXPECT_EQ(t.length, 0x010000u);
  EXPECT_FALSE(t.complete());
}

// A P-256 SubjectPublicKeyInfo and a SEC1 key with parameters and public key.
const char* const kSpki =
    "3059301306072A8648CE3D020106082A8648CE3D03010703420004"
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
const char* const kSec1 =
    "30770201010420" "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"
    "A00A06082A8648CE3D030107A14403420004"
    "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
    "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";

TEST(DerRead, EveryPositionOfEveryTruncationMatchesTheReference) {
  for (const char* hex : {kSpki, kSec1}) {
    const Bytes full = from_hex(hex);
    for (size_t cut = 0; cut <= full.size(); ++cut) {
      const Bytes d(full.begin(), full.begin() + static_cast<long>(cut));
      for (size_t pos = 0; pos <= d.size() + 1; ++pos) expect_matches_reference(d, pos);
    }
  }
}

TEST(DerRead, MutationsMatchTheReference) {
  TestRng rng(0xD3A);
  const uint8_t interesting[] = {0x00, 0x01, 0x30, 0x7F, 0x80, 0x81, 0x82, 0x84, 0x88, 0x89, 0x8F, 0xFF};
  for (const char* hex : {kSpki, kSec1}) {
    const Bytes full = from_hex(hex);
    for (int round = 0; round < 3000; ++round) {
      Bytes d = full;
      const int edits = 1 + static_cast<int>(rng.next() % 3);
      for (int e = 0; e < edits && !d.empty(); ++e) {
        const size_t at = rng.next() % d.size();
        switch (rng.next() % 4) {
          case 0: d[at] = interesting[rng.next() % sizeof interesting]; break;
          case 1: d[at] = static_cast<uint8_t>(rng.next()); break;
          case 2: d.erase(d.begin() + static_cast<long>(at)); break;
          default: d.insert(d.begin() + static_cast<long>(at), interesting[rng.next() % sizeof interesting]); break;
        }
      }
      for (size_t pos = 0; pos <= d.size(); ++pos) expect_matches_reference(d, pos);
    }
  }
}

TEST(DerRead, WalksAKeyStructure) {
  // SEQUENCE { SEQUENCE { OID, OID }, BIT STRING } with each end where the
  // enclosing contents end.
  const Bytes d = from_hex(kSpki);
  DerTlv outer, alg, bits, oid1, oid2;
  ASSERT_EQ(der_read_tlv(span(d), 0, &outer), DerStatus::kOk);
  EXPECT_TRUE(outer.next.equals(d.size()));
  const DerSpan spki = outer.value(span(d));
  ASSERT_EQ(der_read_tlv(spki, 0, &alg), DerStatus::kOk);
  ASSERT_EQ(der_read_tlv(spki, alg.next, &bits), DerStatus::kOk);
  EXPECT_EQ(bits.tag, 0x03);
  EXPECT_TRUE(bits.next.equals(spki.size));
  const DerSpan a = alg.value(spki);
  ASSERT_EQ(der_read_tlv(a, 0, &oid1), DerStatus::kOk);
  ASSERT_EQ(der_read_tlv(a, oid1.next, &oid2), DerStatus::kOk);
  EXPECT_EQ(to_hex(bytes_of(oid1.value(a))), "2a8648ce3d0201");
  EXPECT_EQ(to_hex(bytes_of(oid2.value(a))), "2a8648ce3d030107");
  EXPECT_TRUE(oid2.next.equals(a.size));
  EXPECT_EQ(bits.value(spki).size, 66u);
}

TEST(DerSpanTest, SubIsClamped) {
  const Bytes d = from_hex("00010203");
  EXPECT_EQ(span(d).sub(1, 2).size, 2u);
  EXPECT_EQ(span(d).sub(3, 9).size, 1u);
  EXPECT_EQ(span(d).sub(4, 1).size, 0u);
  EXPECT_EQ(span(d).sub(99, 1).size, 0u);
  EXPECT_EQ(span(d).sub(99, 1).data, d.data() + 4);
}

// ---------------------------------------------------------------- OIDs

std::vector<uint64_t> arcs_of(const char* hex, OidStatus* status) {
  const Bytes d = from_hex(hex);
  std::vector<uint64_t> arcs;
  *status = der_oid_arcs(span(d), [&](uint64_t arc) {
    arcs.push_back(arc);
    return true;
  });
  return arcs;
}

struct OidCase {
  const char* name;
  const char* oid;
  OidStatus status;
  std::vector<uint64_t> arcs;
};

class OidCases : public ::testing::TestWithParam<OidCase> {};

TEST_P(OidCases, Arcs) {
  const OidCase& c = GetParam();
  OidStatus status;
  const std::vector<uint64_t> arcs = arcs_of(c.oid, &status);
  EXPECT_EQ(status, c.status);
  if (c.status == OidStatus::kOk) {
    EXPECT_EQ(arcs, c.arcs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Contents, OidCases,
    ::testing::Values(
        OidCase{"ec_public_key", "2A8648CE3D0201", OidStatus::kOk, {1, 2, 840, 10045, 2, 1}},
        OidCase{"p256", "2A8648CE3D030107", OidStatus::kOk, {1, 2, 840, 10045, 3, 1, 7}},
        OidCase{"p384", "2B81040022", OidStatus::kOk, {1, 3, 132, 0, 34}},
        OidCase{"first_octet_alone", "78", OidStatus::kOk, {3, 0}},
        OidCase{"trailing_zero_groups_dropped", "2A8080", OidStatus::kOk, {1, 2}},
        OidCase{"non_minimal_group", "2A8001", OidStatus::kOk, {1, 2, 1}},
        OidCase{"largest_arc", "2A" "81FFFFFFFFFFFFFFFF7F", OidStatus::kOk, {1, 2, UINT64_MAX}},
        OidCase{"two_to_the_63", "2A" "818080808080808080" "00", OidStatus::kOk, {1, 2, uint64_t{1} << 63}},
        OidCase{"two_to_the_64", "2A" "828080808080808080" "00", OidStatus::kArcTooLarge, {}},
        OidCase{"unfinished_large_arc", "2A" "FFFFFFFFFFFFFFFFFFFF", OidStatus::kArcTooLarge, {}},
        OidCase{"empty", "", OidStatus::kEmpty, {}},
        OidCase{"unfinished", "2A86", OidStatus::kUnfinished, {}},
        OidCase{"unfinished_after_arcs", "2A01028101", OidStatus::kOk, {1, 2, 1, 2, 129}},
        OidCase{"unfinished_nonzero_tail", "2A0181", OidStatus::kUnfinished, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Oid, CallbackCanStop) {
  const Bytes d = from_hex("2A8648CE3D0201");
  int seen = 0;
  EXPECT_EQ(der_oid_arcs(span(d), [&](uint64_t) { return ++seen < 3; }), OidStatus::kStopped);
  EXPECT_EQ(seen, 3);
}

// ---------------------------------------------------------------- writing

struct LengthCase {
  uint64_t length;
  const char* octets;
};

class LengthCases : public ::testing::TestWithParam<LengthCase> {};

TEST_P(LengthCases, ShortestForm) {
  const LengthCase& c = GetParam();
  uint8_t out[9];
  const size_t n = der_write_length(c.length, out);
  EXPECT_EQ(n, der_length_size(c.length));
  EXPECT_EQ(to_hex(out, n), to_hex(from_hex(c.octets)));
}

INSTANTIATE_TEST_SUITE_P(Lengths, LengthCases,
                         ::testing::Values(LengthCase{0, "00"}, LengthCase{1, "01"}, LengthCase{127, "7F"},
                                           LengthCase{128, "8180"}, LengthCase{255, "81FF"},
                                           LengthCase{256, "820100"}, LengthCase{65535, "82FFFF"},
                                           LengthCase{65536, "83010000"},
                                           LengthCase{UINT64_MAX, "88FFFFFFFFFFFFFFFF"}));

TEST(DerWrite, WrittenElementsReadBack) {
  for (size_t length : {0u, 1u, 127u, 128u, 255u, 256u, 1000u, 70000u}) {
    Bytes contents(length);
    for (size_t i = 0; i < length; ++i) contents[i] = static_cast<uint8_t>(i * 7);
    Bytes out(der_tlv_size(length));
    DerWriter w(out.data(), out.size());
    w.tlv(0xA1, contents.data(), contents.size());
    ASSERT_TRUE(w.ok());
    ASSERT_EQ(w.size(), out.size());
    DerTlv t;
    ASSERT_EQ(der_read_tlv(span(out), 0, &t), DerStatus::kOk);
    EXPECT_EQ(t.tag, 0xA1);
    EXPECT_TRUE(t.complete());
    EXPECT_TRUE(t.next.equals(out.size()));
    EXPECT_EQ(bytes_of(t.value(span(out))), contents);
  }
}

TEST(DerWrite, NestedSizesAddUp) {
  // SEQUENCE { INTEGER 1, OCTET STRING of 66 octets }: the P-521 inner key.
  const uint8_t one = 1;
  const Bytes scalar(66, 0xAB);
  const size_t body = der_tlv_size(1) + der_tlv_size(scalar.size());
  Bytes out(der_tlv_size(body));
  DerWriter w(out.data(), out.size());
  w.header(0x30, body);
  w.tlv(0x02, &one, 1);
  w.tlv(0x04, scalar.data(), scalar.size());
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.size(), out.size());
  EXPECT_EQ(to_hex(out.data(), 7), "3047020101044" "2");
}

TEST(DerWrite, OverflowWritesNothingMore) {
  uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  DerWriter w(buf, 3);
  const uint8_t two[2] = {1, 2};
  w.tlv(0x04, two, 2);  // needs 4
  EXPECT_FALSE(w.ok());
  w.byte(0x55);
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(buf[3], 0xEE);
}

// ---------------------------------------------------------------- Base64

using mod::B64Alphabet;

std::string ref_b64(const Bytes& data, bool url, bool pad) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (data.size() - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (data.size() - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

TEST(Base64, LettersOfEveryValue) {
  const std::string std_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string url_letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (uint32_t v = 0; v < 64; ++v) {
    EXPECT_EQ(mod::b64_letter_ct(v, B64Alphabet::kStandard), std_letters[v]) << v;
    EXPECT_EQ(mod::b64_letter_ct(v, B64Alphabet::kUrl), url_letters[v]) << v;
  }
  for (int c = 0; c < 256; ++c) {
    const size_t s = std_letters.find(static_cast<char>(c));
    const size_t u = url_letters.find(static_cast<char>(c));
    EXPECT_EQ(mod::b64_value_plus_one_ct(static_cast<uint8_t>(c), B64Alphabet::kStandard),
              s == std::string::npos ? 0u : s + 1)
        << c;
    EXPECT_EQ(mod::b64_value_plus_one_ct(static_cast<uint8_t>(c), B64Alphabet::kUrl),
              u == std::string::npos ? 0u : u + 1)
        << c;
  }
}

TEST(Base64, EncodeAndDecodeEveryLength) {
  TestRng rng(64);
  for (size_t len = 0; len < 200; ++len) {
    Bytes data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng.next());
    for (const bool url : {false, true}) {
      const bool pad = !url;
      const B64Alphabet alphabet = url ? B64Alphabet::kUrl : B64Alphabet::kStandard;
      const std::string expected = ref_b64(data, url, pad);
      ASSERT_EQ(mod::b64_encoded_size(len, pad), expected.size());
      std::string text(expected.size(), '?');
      mod::b64_encode_ct(data.data(), len, alphabet, pad, text.data());
      ASSERT_EQ(text, expected);
      Bytes back(len + 3);
      size_t back_len = 0;
      ASSERT_TRUE(mod::b64_decode_canonical_ct(text.data(), text.size(), alphabet, back.data(), &back_len));
      back.resize(back_len);
      EXPECT_EQ(back, data);
    }
  }
}

struct DecodeCase {
  const char* text;
  B64Alphabet alphabet;
  bool canonical;
  const char* hex;
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, CanonicalOnly) {
  const DecodeCase& c = GetParam();
  const std::string_view text(c.text);
  Bytes out(text.size() + 3);
  size_t len = 0;
  ASSERT_EQ(mod::b64_decode_canonical_ct(text.data(), text.size(), c.alphabet, out.data(), &len), c.canonical);
  if (c.canonical) {
    EXPECT_EQ(to_hex(out.data(), len), to_hex(from_hex(c.hex)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Base64Decode,
    ::testing::Values(DecodeCase{"", B64Alphabet::kUrl, true, ""}, DecodeCase{"_w", B64Alphabet::kUrl, true, "FF"},
                      DecodeCase{"_x", B64Alphabet::kUrl, true, "FF"},  // unused bits ignored
                      DecodeCase{"-_8", B64Alphabet::kUrl, true, "FBFF"},
                      DecodeCase{"A", B64Alphabet::kUrl, false, ""}, DecodeCase{"AAAAA", B64Alphabet::kUrl, false, ""},
                      DecodeCase{"_w==", B64Alphabet::kUrl, false, ""}, DecodeCase{"+/8", B64Alphabet::kUrl, false, ""},
                      DecodeCase{"QU JD", B64Alphabet::kUrl, false, ""},
                      DecodeCase{"QUJD", B64Alphabet::kStandard, true, "414243"},
                      DecodeCase{"QUI=", B64Alphabet::kStandard, true, "4142"},
                      DecodeCase{"QQ==", B64Alphabet::kStandard, true, "41"},
                      DecodeCase{"QR==", B64Alphabet::kStandard, true, "41"},
                      DecodeCase{"", B64Alphabet::kStandard, true, ""},
                      DecodeCase{"QUI", B64Alphabet::kStandard, false, ""},
                      DecodeCase{"Q===", B64Alphabet::kStandard, false, ""},
                      DecodeCase{"====", B64Alphabet::kStandard, false, ""},
                      DecodeCase{"QU=D", B64Alphabet::kStandard, false, ""},
                      DecodeCase{"QUJD====", B64Alphabet::kStandard, false, ""},
                      DecodeCase{"QQ==QQ==", B64Alphabet::kStandard, false, ""},
                      DecodeCase{"-_8A", B64Alphabet::kStandard, false, ""},
                      DecodeCase{"QUJ\xc3\xa9", B64Alphabet::kStandard, false, ""}));

// ---------------------------------------------------------------- PEM

struct PemCase {
  const char* name;
  std::string text;
  bool found;
  std::string body;
};

const std::string kBeginPub = "-----BEGIN PUBLIC KEY-----";
const std::string kEndPub = "-----END PUBLIC KEY-----";

class PemPublicCases : public ::testing::TestWithParam<PemCase> {};

TEST_P(PemPublicCases, FirstBeginToNearestEnd) {
  const PemCase& c = GetParam();
  const mod::PemBody b = mod::pem_find_block(c.text, kBeginPub, kEndPub);
  ASSERT_EQ(b.found, c.found);
  if (c.found) {
    EXPECT_EQ(c.text.substr(b.begin, b.end - b.begin), c.body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PemPublicCases,
    ::testing::Values(PemCase{"plain", kBeginPub + "\nAB\n" + kEndPub + "\n", true, "\nAB\n"},
                      PemCase{"empty_body", kBeginPub + kEndPub, true, ""},
                      PemCase{"text_around", "x" + kBeginPub + "A" + kEndPub + "y", true, "A"},
                      PemCase{"nearest_end", kBeginPub + "A" + kEndPub + "B" + kEndPub, true, "A"},
                      PemCase{"first_begin", kBeginPub + "A" + kBeginPub + "B" + kEndPub, true,
                              "A" + kBeginPub + "B"},
                      PemCase{"end_before_begin", kEndPub + kBeginPub, false, ""},
                      PemCase{"no_end", kBeginPub + kBeginPub, false, ""},
                      PemCase{"nothing", "", false, ""},
                      PemCase{"overlapping_markers", "-----BEGIN PUBLIC KEY-----END PUBLIC KEY-----", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pem, PrivateBlockIsTheLeftmostOfTheTwoLabels) {
  const std::string pkcs8 = "-----BEGIN PRIVATE KEY-----P-----END PRIVATE KEY-----";
  const std::string sec1 = "-----BEGIN EC PRIVATE KEY-----S-----END EC PRIVATE KEY-----";
  auto body = [](const std::string& text) {
    const mod::PemBody b = mod::pem_find_private_block(text);
    return b.found ? text.substr(b.begin, b.end - b.begin) : std::string("<none>");
  };
  EXPECT_EQ(body(pkcs8 + sec1), "P");
  EXPECT_EQ(body(sec1 + pkcs8), "S");
  // An EC BEGIN line whose END line never comes does not hide a later block.
  EXPECT_EQ(body("-----BEGIN EC PRIVATE KEY-----x\n" + pkcs8), "P");
  // Mismatched labels are no block.
  EXPECT_EQ(body("-----BEGIN EC PRIVATE KEY-----x-----END PRIVATE KEY-----"), "<none>");
  EXPECT_EQ(body("-----BEGIN ENCRYPTED PRIVATE KEY-----x-----END ENCRYPTED PRIVATE KEY-----"), "<none>");
  // The PKCS#8 BEGIN comes first; its body runs to the PKCS#8 END line.
  EXPECT_EQ(body("-----BEGIN PRIVATE KEY-----a" + sec1 + "-----END PRIVATE KEY-----"), "a" + sec1);
}

TEST(Pem, StripsAsciiWhitespaceOnly) {
  const std::string text = "A B\tC\nD\rE\x0b" "F\x0cG\x1cH\x1dI\x1eJ\x1fK\x7f" "L";
  std::string out(text.size(), '\0');
  out.resize(mod::strip_ascii_space(text.data(), text.size(), out.data()));
  EXPECT_EQ(out, "ABCDEFGHIJK\x7f" "L");
  for (int c = 0; c < 128; ++c) {
    const bool space = c == ' ' || (c >= 9 && c <= 13) || (c >= 0x1c && c <= 0x1f);
    EXPECT_EQ(mod::is_ascii_space(static_cast<uint8_t>(c)), space) << c;
  }
  EXPECT_TRUE(mod::is_ascii("plain", 5));
  EXPECT_FALSE(mod::is_ascii("caf\xc3\xa9", 5));
}

}  // namespace
}  // namespace brm::core::test
