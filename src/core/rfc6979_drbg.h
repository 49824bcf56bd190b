#pragma once
// Rfc6979Drbg: the HMAC-SHA-256 generator behind deterministic ECDSA nonces
// (RFC 6979 section 3.2, steps b to h), for P-256: qlen = hlen = 256 bits, so
// every output is one 32-byte candidate.
//
// Representation: V as 32 bytes, and the key K only through the SHA-256
// chaining values after its ipad and opad blocks (inner, outer). K changes
// only at the K-update steps; an HMAC_K call then costs just the blocks of
// its message plus one outer block, never the two key blocks again. The
// common call, HMAC_K(V), is one inner and one outer block, both built in
// `block`, whose second half holds the fixed padding of a 32-byte message.
//
// Every field is secret (it determines the nonce), the scratch space
// included; the destructor wipes the object. Nothing here branches on or
// indexes memory by the contents.

#include <cstddef>
#include <cstdint>

namespace brm::core {

class Rfc6979Drbg {
 public:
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

 private:
  void set_key(const uint8_t key[32]);
  void mac_v(uint8_t out[32]);
  void mac_long(size_t len, uint8_t out[32]);

  uint8_t v_[32];
  uint32_t inner_[8];
  uint32_t outer_[8];
  // One block: 32 message bytes, then the padding of a 32-byte message that
  // follows a key block (0x80, zeros, the length 96 bytes in bits).
  uint8_t block_[64];
  // Longer messages (steps d, f and h.3) and their padding.
  uint8_t long_[128];
  uint8_t k_[32];
  uint32_t state_[8];
};

}  // namespace brm::core
