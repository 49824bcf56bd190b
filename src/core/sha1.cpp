/*
 * Provides SHA-1 by pairing a one-block compression function with the shared streaming helpers of
 * md_hash.h. compress_block transforms the five-word state in place, and sha1_compress runs it
 * over whole blocks. Sha1::update and Sha1::final pass that function to md::update and md::final,
 * which handle buffering, length and padding. HmacSha1 keeps an inner and an outer Sha1, set up by
 * md::hmac_init, and feeds message bytes only to the inner one.
 */
#include "core/sha1.h"

#include <cstring>

#include "core/md_hash.h"
#include "core/sha256.h"

namespace brm::core {
namespace {

// Valid only for n in 1..31; the only counts used here are 1, 5 and 30.
constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

using md::load_be32;
using md::store_be32;

constexpr uint32_t kInitial[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};

// FIPS 180-4 section 6.1.2 on one block, the schedule as a rolling window
// of 16 words. One loop per group of 20 rounds keeps the round function
// and constant fixed within each loop.
void compress_block(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  // Calls must come in increasing t. For t >= 16, slot t & 15 still holds w[t-16] and is
  // overwritten with w[t]; at t = 16 it reads slots 13, 8, 2 and 0 and writes slot 0.
  auto word = [&w](int t) {
    if (t >= 16) w[t & 15] = rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
    return w[t & 15];
  };
  // The arguments are evaluated from the old a..e before the shift.
  auto round = [&](uint32_t f, uint32_t k, uint32_t wt) {
    const uint32_t temp = rotl(a, 5) + f + e + k + wt;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  };
#pragma GCC unroll 20
  for (int t = 0; t < 20; ++t) round((b & c) | (~b & d), 0x5A827999, word(t));
#pragma GCC unroll 20
  for (int t = 20; t < 40; ++t) round(b ^ c ^ d, 0x6ED9EBA1, word(t));
#pragma GCC unroll 20
  // Majority of b, c and d.
  for (int t = 40; t < 60; ++t) round((b & c) | (b & d) | (c & d), 0x8F1BBCDC, word(t));
#pragma GCC unroll 20
  for (int t = 60; t < 80; ++t) round(b ^ c ^ d, 0xCA62C1D6, word(t));
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  // The schedule words are derived from the message, so they are cleared before returning.
  secure_wipe(w, sizeof w);
}

}  // namespace

void sha1_compress(uint32_t state[5], const uint8_t* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) compress_block(state, blocks + 64 * i);
}

Sha1::~Sha1() { secure_wipe(this, sizeof *this); }

void Sha1::init() {
  std::memcpy(state, kInitial, sizeof state);
  std::memset(buffer, 0, sizeof buffer);
  length = 0;
}

void Sha1::update(const uint8_t* p, size_t n) { md::update(*this, p, n, sha1_compress); }

void Sha1::final(uint8_t out[20]) { md::final(*this, out, 5, sha1_compress); }

void sha1(const uint8_t* p, size_t n, uint8_t out[20]) {
  Sha1 ctx;
  ctx.update(p, n);
  ctx.final(out);
}

void HmacSha1::init(const uint8_t* key, size_t key_len) { md::hmac_init(*this, key, key_len, sha1); }

void HmacSha1::update(const uint8_t* p, size_t n) { inner.update(p, n); }

void HmacSha1::final(uint8_t out[20]) { md::hmac_final(*this, out, 20); }

void hmac_sha1(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t n, uint8_t out[20]) {
  HmacSha1 ctx;
  ctx.init(key, key_len);
  ctx.update(msg, n);
  ctx.final(out);
}

}  // namespace brm::core
