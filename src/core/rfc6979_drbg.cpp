#include "core/rfc6979_drbg.h"

#include <cstring>

#include "core/check.h"
#include "core/sha256.h"
#include "core/sha256_compress.h"

namespace brm::core {
namespace {

void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void store_state(uint8_t out[32], const uint32_t state[8]) {
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state[i]);
}

// SHA-256 padding (FIPS 180-4 section 5.1.1) after len message bytes at the
// start of buf: 0x80, zeros, and the 64-bit length in bits, which counts the
// key block hashed before the message. Returns the number of blocks.
size_t pad_after_key_block(uint8_t* buf, size_t len) {
  const size_t blocks = (len + 9 + 63) / 64;
  for (size_t i = len; i < 64 * blocks; ++i) buf[i] = 0;
  buf[len] = 0x80;
  const uint64_t bits = (64 + uint64_t{len}) * 8;
  for (int i = 0; i < 8; ++i) buf[64 * blocks - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  return blocks;
}

// HMAC keyed with a 32-byte K (RFC 2104): the key is zero-padded to one
// block, and the inner and outer hashes start with that block XOR ipad and
// XOR opad. block is scratch space.
void key_pads(const uint8_t key[32], uint32_t inner[8], uint32_t outer[8], uint8_t block[64]) {
  for (int i = 0; i < 64; ++i) block[i] = (i < 32 ? key[i] : 0) ^ 0x36;
  std::memcpy(inner, kSha256Initial, sizeof kSha256Initial);
  sha256_compress(inner, block, 1);
  for (int i = 0; i < 64; ++i) block[i] = (i < 32 ? key[i] : 0) ^ 0x5c;
  std::memcpy(outer, kSha256Initial, sizeof kSha256Initial);
  sha256_compress(outer, block, 1);
}

// The pads of the initial K = 0x00 ... 0x00 (step c) are the same for every
// key and message: computed once.
struct ZeroKeyPads {
  uint32_t inner[8];
  uint32_t outer[8];
  ZeroKeyPads() {
    const uint8_t zero[32] = {};
    uint8_t block[64];
    key_pads(zero, inner, outer, block);
  }
};

}  // namespace

Rfc6979Drbg::~Rfc6979Drbg() { secure_wipe(this, sizeof *this); }

void Rfc6979Drbg::set_key(const uint8_t key[32]) { key_pads(key, inner_, outer_, long_); }

// out = HMAC_K(V): the inner hash of V is one block, and so is the outer hash
// of the inner digest; both use block_, whose padding half never changes.
void Rfc6979Drbg::mac_v(uint8_t out[32]) {
  std::memcpy(block_, v_, 32);
  std::memcpy(state_, inner_, sizeof state_);
  sha256_compress(state_, block_, 1);
  store_state(block_, state_);
  std::memcpy(state_, outer_, sizeof state_);
  sha256_compress(state_, block_, 1);
  store_state(out, state_);
}

// out = HMAC_K(long_[0..len)), len <= 119 (at most two inner blocks).
void Rfc6979Drbg::mac_long(size_t len, uint8_t out[32]) {
  CORE_DCHECK(len <= 119);
  const size_t blocks = pad_after_key_block(long_, len);
  std::memcpy(state_, inner_, sizeof state_);
  sha256_compress(state_, long_, blocks);
  store_state(block_, state_);
  std::memcpy(state_, outer_, sizeof state_);
  sha256_compress(state_, block_, 1);
  store_state(out, state_);
}

void Rfc6979Drbg::init(const uint8_t x[32], const uint8_t h1[32]) {
  static const ZeroKeyPads zero_key;
  pad_after_key_block(block_, 32);
  std::memset(v_, 0x01, sizeof v_);                        // step b: V = 0x01 0x01 ... 0x01
  std::memcpy(inner_, zero_key.inner, sizeof inner_);      // step c: K = 0x00 0x00 ... 0x00
  std::memcpy(outer_, zero_key.outer, sizeof outer_);
  std::memcpy(long_, v_, 32);
  long_[32] = 0x00;
  std::memcpy(long_ + 33, x, 32);
  std::memcpy(long_ + 65, h1, 32);
  mac_long(97, k_);                                        // step d: K = HMAC_K(V || 0x00 || x || h1)
  set_key(k_);
  mac_v(v_);                                               // step e: V = HMAC_K(V)
  std::memcpy(long_, v_, 32);
  long_[32] = 0x01;
  std::memcpy(long_ + 33, x, 32);
  std::memcpy(long_ + 65, h1, 32);
  mac_long(97, k_);                                        // step f: K = HMAC_K(V || 0x01 || x || h1)
  set_key(k_);
  mac_v(v_);                                               // step g: V = HMAC_K(V)
}

void Rfc6979Drbg::next(uint8_t t[32]) {
  mac_v(v_);  // step h.2: V = HMAC_K(V), T = V (one output covers qlen)
  std::memcpy(t, v_, sizeof v_);
}

void Rfc6979Drbg::reject() {
  std::memcpy(long_, v_, 32);
  long_[32] = 0x00;
  mac_long(33, k_);  // step h.3: K = HMAC_K(V || 0x00)
  set_key(k_);
  mac_v(v_);         //           V = HMAC_K(V)
}

}  // namespace brm::core
