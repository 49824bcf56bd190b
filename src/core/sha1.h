#pragma once
// SHA-1 (FIPS 180-4) and HMAC-SHA-1 (RFC 2104), streaming and one-shot.
//
// Here only because PBKDF2 in encrypted private keys may use HMAC-SHA-1 as
// its pseudo-random function (the default when the key file names none);
// nothing in the core relies on SHA-1's collision resistance.
//
// Same shape as Sha256 / HmacSha256 (sha256.h): contexts wipe themselves on
// destruction and after final(), and nothing branches on the data or the
// key, only on lengths.

#include <cstddef>
#include <cstdint>

namespace brm::core {

struct Sha1 {
  uint32_t state[5];
  uint8_t buffer[64];
  uint64_t length;  // bytes hashed so far

  Sha1() { init(); }
  Sha1(const Sha1&) = default;
  Sha1& operator=(const Sha1&) = default;
  ~Sha1();

  void init();
  void update(const uint8_t* p, size_t n);
  void final(uint8_t out[20]);
};

void sha1(const uint8_t* p, size_t n, uint8_t out[20]);

struct HmacSha1 {
  Sha1 inner;
  Sha1 outer;

  void init(const uint8_t* key, size_t key_len);
  void update(const uint8_t* p, size_t n);
  void final(uint8_t out[20]);
};

void hmac_sha1(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t n, uint8_t out[20]);

// The compression function (FIPS 180-4 section 6.1.2) on `count` whole
// 64-byte blocks; PBKDF2 calls it directly.
void sha1_compress(uint32_t state[5], const uint8_t* blocks, size_t count);

}  // namespace brm::core
