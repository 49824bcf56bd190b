// Unpadded Base64url (RFC 4648 section 5) for the fast paths of the modules.
//
// `b64url_decode_strict` accepts only text made of the 64 alphabet letters
// whose length is not 1 more than a multiple of 4; the modules hand every
// other text to the interpreter's own, more lenient decoder, so the two
// always agree where this one answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brm::mod {

inline constexpr char kB64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Appends the unpadded encoding of `data` to `out`.
inline void b64url_encode(const uint8_t* data, size_t len, std::string& out) {
  out.reserve(out.size() + (len * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kB64UrlAlphabet[v >> 18];
    out += kB64UrlAlphabet[(v >> 12) & 63];
    out += kB64UrlAlphabet[(v >> 6) & 63];
    out += kB64UrlAlphabet[v & 63];
  }
  if (len - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    out += kB64UrlAlphabet[v >> 18];
    out += kB64UrlAlphabet[(v >> 12) & 63];
  } else if (len - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kB64UrlAlphabet[v >> 18];
    out += kB64UrlAlphabet[(v >> 12) & 63];
    out += kB64UrlAlphabet[(v >> 6) & 63];
  }
}

inline int b64url_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Decodes unpadded Base64url text.  Returns false (and leaves `out` in an
// unspecified state) for any character outside the alphabet, for "=", and for
// a length that leaves remainder 1 modulo 4.  Unused low bits of the last
// character are ignored, as the interpreter's decoder does.
inline bool b64url_decode_strict(const char* text, size_t len, std::string& out) {
  if (len % 4 == 1) return false;
  out.clear();
  out.reserve(len * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    const int v = b64url_value(static_cast<unsigned char>(text[i]));
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

}  // namespace brm::mod
