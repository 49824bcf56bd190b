#include "core/rfc6979_drbg.h"

#include <cstddef>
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

// HMAC keyed with a 32-byte K (RFC 2104): the key is zero-padded to one
// block, and the inner and outer hashes start with that block XOR ipad and
// XOR opad. Only the chaining values after those blocks are kept.
void key_pads(const uint8_t key[32], uint32_t inner[8], uint32_t outer[8]) {
  uint8_t block[64];
  for (int i = 0; i < 64; ++i) block[i] = (i < 32 ? key[i] : 0) ^ 0x36;
  std::memcpy(inner, kSha256Initial, sizeof kSha256Initial);
  sha256_compress(inner, block, 1);
  for (int i = 0; i < 64; ++i) block[i] = (i < 32 ? key[i] : 0) ^ 0x5c;
  std::memcpy(outer, kSha256Initial, sizeof kSha256Initial);
  sha256_compress(outer, block, 1);
  secure_wipe(block, sizeof block);
}

// Writes SHA-256 padding (FIPS 180-4 section 5.1.1) after len message bytes
// at the start of buf; the length field counts the 64-byte key block that
// was hashed before. Returns the number of blocks to compress. len <= 119.
size_t pad_after_key_block(uint8_t buf[128], size_t len) {
  CORE_DCHECK(len <= 119);
  const size_t blocks = (len + 9 + 63) / 64;
  std::memset(buf + len, 0, 64 * blocks - len);
  buf[len] = 0x80;
  const uint64_t bits = (64 + uint64_t{len}) * 8;
  for (int i = 0; i < 8; ++i) buf[64 * blocks - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  return blocks;
}

// out = HMAC_K(msg) from K's pads, for a message of at most 119 bytes (at
// most two inner blocks). out may alias msg.
void mac(const uint32_t inner[8], const uint32_t outer[8], const uint8_t* msg, size_t len, uint8_t out[32]) {
  uint8_t buf[128];
  uint32_t state[8];
  std::memcpy(buf, msg, len);
  const size_t blocks = pad_after_key_block(buf, len);
  std::memcpy(state, inner, sizeof state);
  sha256_compress(state, buf, blocks);
  for (int i = 0; i < 8; ++i) store_be32(buf + 4 * i, state[i]);
  pad_after_key_block(buf, 32);
  std::memcpy(state, outer, sizeof state);
  sha256_compress(state, buf, 1);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state[i]);
  secure_wipe(buf, sizeof buf);
  secure_wipe(state, sizeof state);
}

// The pads of the initial K = 0x00 ... 0x00 (step c) are the same for every
// key and message: computed once.
struct ZeroKeyPads {
  uint32_t inner[8];
  uint32_t outer[8];
  ZeroKeyPads() {
    const uint8_t zero[32] = {};
    key_pads(zero, inner, outer);
  }
};

}  // namespace

Rfc6979Drbg::~Rfc6979Drbg() { secure_wipe(this, sizeof *this); }

void Rfc6979Drbg::init(const uint8_t x[32], const uint8_t h1[32]) {
  static const ZeroKeyPads zero_key;
  // msg = V || sep || x || h1, for steps d and f.
  uint8_t msg[97];
  uint8_t k[32];
  std::memset(v, 0x01, sizeof v);                             // step b: V = 0x01 0x01 ... 0x01
  std::memcpy(inner, zero_key.inner, sizeof inner);           // step c: K = 0x00 0x00 ... 0x00
  std::memcpy(outer, zero_key.outer, sizeof outer);
  std::memcpy(msg, v, 32);
  msg[32] = 0x00;
  std::memcpy(msg + 33, x, 32);
  std::memcpy(msg + 65, h1, 32);
  mac(inner, outer, msg, sizeof msg, k);                      // step d: K = HMAC_K(V || 0x00 || x || h1)
  key_pads(k, inner, outer);
  mac(inner, outer, v, sizeof v, v);                          // step e: V = HMAC_K(V)
  std::memcpy(msg, v, 32);
  msg[32] = 0x01;
  mac(inner, outer, msg, sizeof msg, k);                      // step f: K = HMAC_K(V || 0x01 || x || h1)
  key_pads(k, inner, outer);
  mac(inner, outer, v, sizeof v, v);                          // step g: V = HMAC_K(V)
  secure_wipe(msg, sizeof msg);
  secure_wipe(k, sizeof k);
}

void Rfc6979Drbg::next(uint8_t t[32]) {
  mac(inner, outer, v, sizeof v, v);  // step h.2: V = HMAC_K(V), T = V (one output covers qlen)
  std::memcpy(t, v, sizeof v);
}

void Rfc6979Drbg::reject() {
  uint8_t msg[33];
  uint8_t k[32];
  std::memcpy(msg, v, 32);
  msg[32] = 0x00;
  mac(inner, outer, msg, sizeof msg, k);  // step h.3: K = HMAC_K(V || 0x00)
  key_pads(k, inner, outer);
  mac(inner, outer, v, sizeof v, v);      //           V = HMAC_K(V)
  secure_wipe(msg, sizeof msg);
  secure_wipe(k, sizeof k);
}

}  // namespace brm::core
