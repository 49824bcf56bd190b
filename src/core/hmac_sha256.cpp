#include <cstring>

#include "core/sha256.h"

namespace brm::core {

void HmacSha256::init(const uint8_t* key, size_t key_len) {
  // RFC 2104: a key longer than the block is replaced by its hash; the key
  // is then zero-padded to one block and XORed with ipad / opad.
  uint8_t block[64] = {0};
  if (key_len > 64) {
    sha256(key, key_len, block);
  } else if (key_len != 0) {
    std::memcpy(block, key, key_len);
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  inner.init();
  inner.update(pad, 64);
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  outer.init();
  outer.update(pad, 64);
  secure_wipe(block, sizeof block);
  secure_wipe(pad, sizeof pad);
}

void HmacSha256::update(const uint8_t* p, size_t n) { inner.update(p, n); }

void HmacSha256::final(uint8_t out[32]) {
  uint8_t inner_digest[32];
  inner.final(inner_digest);
  outer.update(inner_digest, sizeof inner_digest);
  outer.final(out);
  secure_wipe(inner_digest, sizeof inner_digest);
}

void hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t n, uint8_t out[32]) {
  HmacSha256 ctx;
  ctx.init(key, key_len);
  ctx.update(msg, n);
  ctx.final(out);
}

}  // namespace brm::core
