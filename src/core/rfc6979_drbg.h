#pragma once
// Rfc6979Drbg: the HMAC-SHA-256 generator behind deterministic ECDSA nonces
// (RFC 6979 section 3.2, steps b to h), for P-256: qlen = hlen = 256 bits, so
// every output is one 32-byte candidate.
//
// Representation: V as 32 bytes, and the key K only through the SHA-256
// chaining values after its ipad and opad blocks (inner, outer). K changes
// only at the K-update steps; each HMAC_K call then costs just the blocks of
// its message plus one outer block, never the two key blocks again.
//
// Every field is secret (it determines the nonce). The destructor wipes the
// object. Nothing here branches on or indexes memory by the contents.

#include <cstdint>

namespace brm::core {

struct Rfc6979Drbg {
  uint8_t v[32];
  uint32_t inner[8];
  uint32_t outer[8];

  Rfc6979Drbg() = default;
  Rfc6979Drbg(const Rfc6979Drbg&) = delete;
  Rfc6979Drbg& operator=(const Rfc6979Drbg&) = delete;
  ~Rfc6979Drbg();

  // Steps b to g, from x = int2octets(d) and h1 = bits2octets(H(m)).
  void init(const uint8_t x[32], const uint8_t h1[32]);
  // Step h.2: V = HMAC_K(V); the candidate T is the new V.
  void next(uint8_t t[32]);
  // Step h.3 after a rejected candidate: K = HMAC_K(V || 0x00), V = HMAC_K(V).
  void reject();
};

}  // namespace brm::core
