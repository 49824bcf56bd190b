#pragma once
// SHA-256 (FIPS 180-4) and HMAC-SHA-256 (RFC 2104), streaming and one-shot.
//
// Sha256 holds the eight-word chaining state, a 64-byte block buffer and the
// message length in bytes. HmacSha256 holds an inner hash already fed with
// key XOR ipad and an outer hash already fed with key XOR opad, so a keyed
// context can be copied and reused for several messages under one key.
//
// A default-constructed context must be init()ed before use. Contexts wipe
// themselves on destruction and after final(). Nothing here branches on the
// data or the key; only lengths (which are public) steer the code.

#include <cstddef>
#include <cstdint>

namespace brm::core {

struct Sha256 {
  uint32_t state[8];
  uint8_t buffer[64];
  uint64_t length;  // bytes hashed so far

  Sha256() { init(); }
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;
  ~Sha256();

  void init();
  void update(const uint8_t* p, size_t n);
  void final(uint8_t out[32]);
};

void sha256(const uint8_t* p, size_t n, uint8_t out[32]);

struct HmacSha256 {
  Sha256 inner;
  Sha256 outer;

  void init(const uint8_t* key, size_t key_len);
  void update(const uint8_t* p, size_t n);
  void final(uint8_t out[32]);
};

void hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t n, uint8_t out[32]);

// Zeroes n bytes at p in a way the compiler may not remove as a dead store.
void secure_wipe(void* p, size_t n);

}  // namespace brm::core
