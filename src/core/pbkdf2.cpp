#include "core/pbkdf2.h"

#include <cstring>

#include "core/sha1.h"
#include "core/md_hash.h"
#include "core/sha256.h"
#include "core/sha256_compress.h"

namespace brm::core {
namespace {

using md::load_be32;
using md::store_be32;

struct Sha256Prf {
  using Hmac = HmacSha256;
  static constexpr size_t kWords = 8;
  static void compress(uint32_t* state, const uint8_t* block) { sha256_compress(state, block, 1); }
};

struct Sha1Prf {
  using Hmac = HmacSha1;
  static constexpr size_t kWords = 5;
  static void compress(uint32_t* state, const uint8_t* block) { sha1_compress(state, block, 1); }
};

template <class Prf>
void derive(const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len, uint32_t iterations,
            uint8_t* out, size_t out_len) {
  constexpr size_t kWords = Prf::kWords;
  constexpr size_t kDigest = 4 * kWords;
  typename Prf::Hmac keyed;
  keyed.init(password, password_len);
  // init() fed each half exactly one block, so its chaining value is the
  // state of a hash that has absorbed key XOR ipad (or opad).
  uint32_t inner[kWords], outer[kWords];
  std::memcpy(inner, keyed.inner.state, sizeof inner);
  std::memcpy(outer, keyed.outer.state, sizeof outer);
  // Both hashes of an iteration see one block plus one digest, so a single
  // block serves both: the digest, 0x80, zeros, the length in bits.
  uint8_t block[64] = {};
  block[kDigest] = 0x80;
  const uint64_t bits = (64 + kDigest) * 8;
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));

  uint32_t state[kWords], t[kWords];
  for (uint32_t index = 1; out_len != 0; ++index) {
    // U_1 = PRF(password, salt || INT(index)).
    typename Prf::Hmac first = keyed;
    first.update(salt, salt_len);
    const uint8_t counter[4] = {static_cast<uint8_t>(index >> 24), static_cast<uint8_t>(index >> 16),
                                static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(index)};
    first.update(counter, sizeof counter);
    first.final(block);
    for (size_t k = 0; k < kWords; ++k) t[k] = load_be32(block + 4 * k);
    // U_j = PRF(password, U_{j-1}); T = U_1 XOR ... XOR U_c.
    for (uint32_t j = 1; j < iterations; ++j) {
      std::memcpy(state, inner, sizeof state);
      Prf::compress(state, block);
      for (size_t k = 0; k < kWords; ++k) store_be32(block + 4 * k, state[k]);
      std::memcpy(state, outer, sizeof state);
      Prf::compress(state, block);
      for (size_t k = 0; k < kWords; ++k) {
        store_be32(block + 4 * k, state[k]);
        t[k] ^= state[k];
      }
    }
    uint8_t t_bytes[kDigest];
    for (size_t k = 0; k < kWords; ++k) store_be32(t_bytes + 4 * k, t[k]);
    const size_t take = out_len < kDigest ? out_len : kDigest;
    std::memcpy(out, t_bytes, take);
    out += take;
    out_len -= take;
    secure_wipe(t_bytes, sizeof t_bytes);
  }
  secure_wipe(inner, sizeof inner);
  secure_wipe(outer, sizeof outer);
  secure_wipe(block, sizeof block);
  secure_wipe(state, sizeof state);
  secure_wipe(t, sizeof t);
}

}  // namespace

bool pbkdf2(Pbkdf2Prf prf, const uint8_t* password, size_t password_len, const uint8_t* salt, size_t salt_len,
            uint32_t iterations, uint8_t* out, size_t out_len) {
  const size_t digest = prf == Pbkdf2Prf::kHmacSha256 ? 32 : 20;
  if (iterations == 0 || uint64_t{out_len} > uint64_t{0xFFFFFFFF} * digest) return false;
  if (prf == Pbkdf2Prf::kHmacSha256) {
    derive<Sha256Prf>(password, password_len, salt, salt_len, iterations, out, out_len);
  } else {
    derive<Sha1Prf>(password, password_len, salt, salt_len, iterations, out, out_len);
  }
  return true;
}

}  // namespace brm::core
