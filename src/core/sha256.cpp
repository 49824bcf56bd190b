#include "core/sha256.h"

#include <cstring>

#include "core/md_hash.h"
#include "core/sha256_compress.h"

namespace brm::core {
namespace {

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

using md::load_be32;
using md::store_be32;

// The compression function, FIPS 180-4 section 6.2.2, on one 64-byte block.
// The message schedule is kept as a rolling window of 16 words.
void compress_block(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 64; ++t) {
    if (t >= 16) {
      const uint32_t w15 = w[(t - 15) & 15];
      const uint32_t w2 = w[(t - 2) & 15];
      const uint32_t s0 = rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3);
      const uint32_t s1 = rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10);
      w[t & 15] += s0 + w[(t - 7) & 15] + s1;
    }
    const uint32_t big_s1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    const uint32_t ch = (e & f) ^ (~e & g);
    const uint32_t t1 = h + big_s1 + ch + kSha256Round[t] + w[t & 15];
    const uint32_t big_s0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint32_t t2 = big_s0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  secure_wipe(w, sizeof w);
}

}  // namespace

void sha256_compress_portable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  for (size_t i = 0; i < count; ++i) compress_block(state, blocks + 64 * i);
}

Sha256::~Sha256() { secure_wipe(this, sizeof *this); }

void Sha256::init() {
  std::memcpy(state, kSha256Initial, sizeof state);
  std::memset(buffer, 0, sizeof buffer);
  length = 0;
}

void Sha256::update(const uint8_t* p, size_t n) { md::update(*this, p, n, sha256_compress); }

void Sha256::final(uint8_t out[32]) { md::final(*this, out, 8, sha256_compress); }

void sha256(const uint8_t* p, size_t n, uint8_t out[32]) {
  Sha256 ctx;
  ctx.update(p, n);
  ctx.final(out);
}

}  // namespace brm::core
