#pragma once
// Small helpers shared by the core tests: hex <-> bytes, 32-byte values and a
// deterministic pseudo-random generator (tests must be reproducible).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brm::core::test {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex text -> bytes; spaces are ignored so long constants can be grouped.
inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int d = hex_digit(c);
    if (d < 0) return {};
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<uint8_t>(hi * 16 + d));
      hi = -1;
    }
  }
  return out;
}

// Hex text of at most 64 digits -> 32 bytes, right-aligned (big-endian).
// An odd number of digits is read as if it had a leading zero ("1" is 1).
inline Bytes32 b32(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  if (digits.size() % 2) digits.insert(digits.begin(), '0');
  const Bytes raw = from_hex(digits);
  Bytes32 out{};
  if (raw.size() > 32) return out;
  std::copy(raw.begin(), raw.end(), out.begin() + (32 - raw.size()));
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

inline std::string to_hex(const Bytes32& b) { return to_hex(b.data(), b.size()); }

inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

inline Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A hash test vector: a message and its digest in hex.
struct HashCase {
  const char* name;
  Bytes message;
  const char* digest;
};

inline Bytes32 small_b32(uint64_t v) {
  Bytes32 out{};
  for (int i = 0; i < 8; ++i) out[31 - i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// splitmix64: a tiny deterministic generator for test inputs.
class TestRng {
 public:
  explicit TestRng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // Limbs drawn from values that provoke long carry chains (all ones, all
  // zeros, single bits) mixed with random ones.
  Bytes32 structured_bytes32() {
    Bytes32 out;
    for (int i = 0; i < 4; ++i) {
      uint64_t v = 0;
      switch (next() % 6) {
        case 0: v = 0; break;
        case 1: v = ~uint64_t{0}; break;
        case 2: v = 1; break;
        case 3: v = uint64_t{1} << 63; break;
        case 4: v = ~uint64_t{0} << 32; break;
        default: v = next(); break;
      }
      for (int j = 0; j < 8; ++j) out[i * 8 + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return out;
  }

  Bytes32 bytes32() {
    Bytes32 out;
    for (int i = 0; i < 4; ++i) {
      const uint64_t v = next();
      for (int j = 0; j < 8; ++j) out[i * 8 + j] = static_cast<uint8_t>(v >> (8 * j));
    }
    return out;
  }

 private:
  uint64_t state_;
};

// Well-known constants, as hex.
inline constexpr const char* kHexP = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
inline constexpr const char* kHexN = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
inline constexpr const char* kHexGx = "6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296";
inline constexpr const char* kHexGy = "4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5";
inline constexpr const char* kHexB = "5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B";

}  // namespace brm::core::test
