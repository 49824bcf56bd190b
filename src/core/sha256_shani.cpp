// SHA-256 compression on the x86 SHA extensions.
//
// sha256rnds2 performs two rounds. It wants the eight working variables
// split across two registers in a fixed order, written here from the top
// 32-bit lane down: "ABEF" = (A, B, E, F) and "CDGH" = (C, D, G, H). It takes
// the two words W[t] + K[t] and W[t+1] + K[t+1] in the low half of a third
// register, and returns the new ABEF; the old ABEF is, after two rounds,
// exactly the new CDGH. So four rounds are two calls with the registers
// trading roles, after which the names fit again.
//
// The message schedule runs four words at a time: for t >= 16,
//   W[t..t+3] = msg2(msg1(W[t-16..t-13], W[t-12..t-9]) + W[t-7..t-4], W[t-4..t-1])
// where msg1 adds sigma0 of the following word to each word of its first
// argument, and msg2 adds sigma1 of the word two places back, including the
// two words it produces itself.
//
// Only this function is compiled for the extensions; it is called only when
// the processor has them (cpu_features.h). Everything stays in vector
// registers: there is no table lookup and no branch on the data.

#if defined(__x86_64__)

#include <immintrin.h>

#include "core/sha256_compress.h"

namespace brm::core {

__attribute__((target("sha,sse4.1"))) void sha256_compress_shani(uint32_t state[8], const uint8_t* blocks,
                                                                  size_t count) {
  // Reverses the bytes of each 32-bit lane: message words are big-endian.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

  // state[0..7] = A..H. In lanes from the bottom: dcba = (A, B, C, D) and
  // hgfe = (E, F, G, H); rearrange into ABEF and CDGH.
  const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i badc = _mm_shuffle_epi32(dcba, 0xB1);     // lanes (B, A, D, C)
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);     // lanes (H, G, F, E)
  __m128i abef = _mm_alignr_epi8(badc, efgh, 8);          // lanes (F, E, B, A)
  __m128i cdgh = _mm_blend_epi16(efgh, badc, 0xF0);       // lanes (H, G, D, C)

  for (size_t block = 0; block < count; ++block) {
    const uint8_t* p = blocks + 64 * block;
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    // w[j % 4] holds the four schedule words of round group j.
    __m128i w[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      w[j] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * j)), byte_swap);
    }
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) {
      if (j >= 4) {
        // W[4j..4j+3] from the four groups before it (see the file comment).
        const __m128i older = _mm_sha256msg1_epu32(w[j % 4], w[(j + 1) % 4]);
        const __m128i w7 = _mm_alignr_epi8(w[(j + 3) % 4], w[(j + 2) % 4], 4);  // W[4j-7..4j-4]
        w[j % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(older, w7), w[(j + 3) % 4]);
      }
      __m128i wk = _mm_add_epi32(w[j % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Round + 4 * j)));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);  // rounds 4j, 4j+1: cdgh now holds ABEF
      wk = _mm_shuffle_epi32(wk, 0x0E);              // the upper two words down
      abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);  // rounds 4j+2, 4j+3
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }

  // Back to A..H order.
  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);     // lanes (A, B, E, F)
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);     // lanes (G, H, C, D)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

}  // namespace brm::core

#endif  // __x86_64__
