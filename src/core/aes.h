#pragma once
// AES (FIPS 197) with 128-, 192- and 256-bit keys: key expansion, one-block
// encryption and decryption, and CBC over whole blocks.
//
// Two implementations give identical results (cpu_features.h picks one):
//  - plain C++ that never indexes memory by key or data: the S-box is
//    computed as the inverse in GF(2^8) followed by the affine map, on eight
//    bytes at once in a 64-bit word;
//  - the AES instructions (aesenc, aesdec, aesimc, aesenclast).
// Both read the same key schedule, so the choice may change between
// expanding a key and using it.
//
// Nothing here branches on the key or the data; the number of rounds and
// the block count (public) are the only things that steer the code. The key
// schedule wipes itself on destruction. Only a handful of blocks per key are
// ever processed, so the portable code is simple rather than fast.

#include <cstddef>
#include <cstdint>

namespace brm::core {

class AesKey {
 public:
  AesKey() = default;
  AesKey(const AesKey&) = delete;
  AesKey& operator=(const AesKey&) = delete;
  ~AesKey();

  // Expands a 16-, 24- or 32-byte key. Any other length leaves the object
  // empty (rounds() == 0) and returns false.
  bool init(const uint8_t* key, size_t key_len);
  // Wipes the schedule; the object is empty again.
  void clear();

  int rounds() const { return rounds_; }  // 10, 12 or 14; 0 when empty

  // The object must hold a key. `in` and `out` may be the same buffer.
  void encrypt_block(const uint8_t in[16], uint8_t out[16]) const;
  void decrypt_block(const uint8_t in[16], uint8_t out[16]) const;

  // CBC over `blocks` whole 16-byte blocks, no padding. `in` and `out` may
  // be the same buffer (not otherwise overlapping).
  void cbc_encrypt(const uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) const;
  void cbc_decrypt(const uint8_t iv[16], const uint8_t* in, uint8_t* out, size_t blocks) const;

  // The round keys w[0..4(rounds+1)) of FIPS 197 section 5.2, four bytes
  // per word in order: round key r is round_keys()[16 r .. 16 r + 16).
  const uint8_t* round_keys() const { return round_keys_; }

 private:
  alignas(16) uint8_t round_keys_[15 * 16] = {};
  int rounds_ = 0;
};

namespace aes_detail {
// The kernels behind AesKey, for the AES instructions (aes_ni.cpp). Only to
// be called when cpu_supports(AesImpl::kAesNi).
#if defined(__x86_64__)
uint32_t sub_word_ni(uint32_t w);
void cbc_encrypt_ni(const uint8_t* round_keys, int rounds, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                    size_t blocks);
void cbc_decrypt_ni(const uint8_t* round_keys, int rounds, const uint8_t iv[16], const uint8_t* in, uint8_t* out,
                    size_t blocks);
#endif
}  // namespace aes_detail

}  // namespace brm::core
