// AES on the x86 AES instructions.
//
// An xmm register holds the state bytes in FIPS 197 order, which is also how
// AesKey stores each round key, so both load as they are. aesenc performs a
// whole middle round (ShiftRows, SubBytes, MixColumns, AddRoundKey) and
// aesenclast the last one. aesdec performs a round of the equivalent inverse
// cipher (FIPS 197 section 5.3.5), whose middle round keys are the forward
// ones in reverse order passed through InvMixColumns (aesimc); they are
// derived at the start of each call.
//
// Key expansion needs SubWord only: aesenclast with a zero round key on a
// register holding the same word in all four columns is SubBytes alone,
// since ShiftRows then moves bytes between identical columns. (This avoids
// aeskeygenassist, whose immediate round constant would need one call site
// per round.)
//
// Only these functions are compiled for the extension; they are called only
// when the processor has it (cpu_features.h). No table, no branch on data.

#if defined(__x86_64__)

#include <immintrin.h>

#include "core/aes.h"
#include "core/sha256.h"

namespace brm::core::aes_detail {

__attribute__((target("aes"))) uint32_t sub_word_ni(uint32_t w) {
  const __m128i x = _mm_set1_epi32(static_cast<int>(w));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_aesenclast_si128(x, _mm_setzero_si128())));
}

__attribute__((target("aes"))) void cbc_encrypt_ni(const uint8_t* round_keys, int rounds, const uint8_t iv[16],
                                                   const uint8_t* in, uint8_t* out, size_t blocks) {
  __m128i k[15];
  for (int r = 0; r <= rounds; ++r) k[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * r));
  __m128i chain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (size_t i = 0; i < blocks; ++i) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i)), chain);
    x = _mm_xor_si128(x, k[0]);
    for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, k[r]);
    chain = _mm_aesenclast_si128(x, k[rounds]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), chain);
  }
  secure_wipe(k, sizeof k);
}

__attribute__((target("aes"))) void cbc_decrypt_ni(const uint8_t* round_keys, int rounds, const uint8_t iv[16],
                                                   const uint8_t* in, uint8_t* out, size_t blocks) {
  // dk[r] is the round key of round r of the equivalent inverse cipher.
  __m128i dk[15];
  dk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * rounds));
  for (int r = 1; r < rounds; ++r) {
    dk[r] = _mm_aesimc_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * (rounds - r))));
  }
  dk[rounds] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys));
  __m128i previous = _mm_loadu_si128(reinterpret_cast<const __m128i*>(iv));
  for (size_t i = 0; i < blocks; ++i) {
    const __m128i cipher = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * i));
    __m128i x = _mm_xor_si128(cipher, dk[0]);
    for (int r = 1; r < rounds; ++r) x = _mm_aesdec_si128(x, dk[r]);
    x = _mm_aesdeclast_si128(x, dk[rounds]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i), _mm_xor_si128(x, previous));
    previous = cipher;
  }
  secure_wipe(dk, sizeof dk);
}

}  // namespace brm::core::aes_detail

#endif  // __x86_64__
