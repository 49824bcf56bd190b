#pragma once
// ct_lookup: constant-time table lookup for the scalar multiplications.
//
// ct_lookup(table, count, index) returns table[index - 1] for index in
// [1, count], and an all-zero T for index 0. It reads every entry and
// combines it under a mask that is all ones for the wanted entry only, so the
// memory access pattern is the same for every index and the cache reveals
// nothing about the secret digit. T must be a plain array of 64-bit limbs
// (points: two or three field elements).
//
// On x86-64 the scan uses SSE2, which every x86-64 processor has: the mask
// comes from a vector comparison of a running counter with the index, and
// each entry costs one load, AND and OR per 16 bytes. Elsewhere, 64-bit words.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/check.h"
#include "core/ct.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace brm::core {

template <class T>
T ct_lookup(const T* table, int count, uint64_t index) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 16 == 0);
  CORE_DCHECK(index <= static_cast<uint64_t>(count));
  constexpr size_t kWords = sizeof(T) / 8;
  uint64_t acc[kWords] = {};
#if defined(__x86_64__)
  constexpr size_t kChunks = sizeof(T) / 16;
  __m128i sum[kChunks];
  for (size_t c = 0; c < kChunks; ++c) sum[c] = _mm_setzero_si128();
  // Indices are small (table sizes), so 32-bit lanes compare them exactly.
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(ct_barrier(index)));
  const __m128i one = _mm_set1_epi32(1);
  __m128i position = one;  // j + 1 in every lane
  const unsigned char* p = reinterpret_cast<const unsigned char*>(table);
  for (int j = 0; j < count; ++j) {
    const __m128i mask = _mm_cmpeq_epi32(position, wanted);
#pragma GCC unroll 8
    for (size_t c = 0; c < kChunks; ++c) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * c));
      sum[c] = _mm_or_si128(sum[c], _mm_and_si128(v, mask));
    }
    position = _mm_add_epi32(position, one);
    p += sizeof(T);
  }
  for (size_t c = 0; c < kChunks; ++c) _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + 2 * c), sum[c]);
#else
  for (int j = 0; j < count; ++j) {
    const uint64_t mask = ct_barrier(ct_mask_eq(index, static_cast<uint64_t>(j + 1)));
    uint64_t words[kWords];
    std::memcpy(words, &table[j], sizeof(T));
    for (size_t w = 0; w < kWords; ++w) acc[w] |= words[w] & mask;
  }
#endif
  T r;
  std::memcpy(&r, acc, sizeof(T));
  return r;
}

}  // namespace brm::core
