/*
 * HMAC-SHA-256 on the shared md helpers: init keys the inner and outer hashes, update feeds only
 * the inner one, and final runs the inner digest through the outer.
 */
#include "core/sha256.h"

#include "core/md_hash.h"

namespace brm::core {

// Keys over 64 bytes are first hashed with sha256.
void HmacSha256::init(const uint8_t* key, size_t key_len) { md::hmac_init(*this, key, key_len, sha256); }

void HmacSha256::update(const uint8_t* p, size_t n) { inner.update(p, n); }

void HmacSha256::final(uint8_t out[32]) { md::hmac_final(*this, out, 32); }

void hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t n, uint8_t out[32]) {
  HmacSha256 ctx;
  ctx.init(key, key_len);
  ctx.update(msg, n);
  ctx.final(out);
}

}  // namespace brm::core
