#pragma once
// What SHA-1 and SHA-256 share around their compression functions (FIPS
// 180-4): big-endian words, the 64-byte block buffer of the streaming
// interface, the padding, and HMAC (RFC 2104) over either hash.  Only
// lengths, which are public, steer this code.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/sha256.h"  // secure_wipe

namespace brm::core::md {

inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Ctx has `state`, `buffer[64]` and `length` (bytes hashed so far);
// Compress(state, blocks, count) runs the compression on whole blocks.
template <class Ctx, class Compress>
void update(Ctx& ctx, const uint8_t* p, size_t n, Compress compress) {
  if (n == 0) return;
  size_t used = static_cast<size_t>(ctx.length % 64);
  ctx.length += n;
  if (used != 0) {
    const size_t take = n < 64 - used ? n : 64 - used;
    std::memcpy(ctx.buffer + used, p, take);
    used += take;
    p += take;
    n -= take;
    if (used < 64) return;
    compress(ctx.state, ctx.buffer, 1);
  }
  const size_t whole = n / 64;
  compress(ctx.state, p, whole);
  p += 64 * whole;
  n -= 64 * whole;
  if (n != 0) std::memcpy(ctx.buffer, p, n);
}

// Padding (FIPS 180-4 section 5.1.1): a one bit, zeros up to 56 mod 64
// bytes, then the message length in bits as a 64-bit big-endian integer;
// the digest is the first `words` state words, big-endian.  Wipes ctx.
template <class Ctx, class Compress>
void final(Ctx& ctx, uint8_t* out, size_t words, Compress compress) {
  const uint64_t bit_length = ctx.length * 8;
  size_t used = static_cast<size_t>(ctx.length % 64);
  ctx.buffer[used++] = 0x80;
  if (used > 56) {
    std::memset(ctx.buffer + used, 0, 64 - used);
    compress(ctx.state, ctx.buffer, 1);
    used = 0;
  }
  std::memset(ctx.buffer + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) ctx.buffer[56 + i] = static_cast<uint8_t>(bit_length >> (56 - 8 * i));
  compress(ctx.state, ctx.buffer, 1);
  for (size_t i = 0; i < words; ++i) store_be32(out + 4 * i, ctx.state[i]);
  secure_wipe(&ctx, sizeof ctx);
}

// HMAC keying: a key longer than the block is replaced by its hash
// (`digest(key, len, out)`); the key is then zero-padded to one block and
// XORed with ipad into the inner hash, with opad into the outer one.
template <class Hmac, class Digest>
void hmac_init(Hmac& hmac, const uint8_t* key, size_t key_len, Digest digest) {
  uint8_t block[64] = {0};
  if (key_len > 64) {
    digest(key, key_len, block);
  } else if (key_len != 0) {
    std::memcpy(block, key, key_len);
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  hmac.inner.init();
  hmac.inner.update(pad, 64);
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  hmac.outer.init();
  hmac.outer.update(pad, 64);
  secure_wipe(block, sizeof block);
  secure_wipe(pad, sizeof pad);
}

// HMAC's end: the outer hash of the inner digest (`size` bytes).
template <class Hmac>
void hmac_final(Hmac& hmac, uint8_t* out, size_t size) {
  uint8_t inner_digest[32];
  hmac.inner.final(inner_digest);
  hmac.outer.update(inner_digest, size);
  hmac.outer.final(out);
  secure_wipe(inner_digest, sizeof inner_digest);
}

}  // namespace brm::core::md
