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
// each entry costs one load, AND and OR per 16 bytes. Processors with AVX2
// (cpu_features.h decides, once) do the same per 32 bytes, half the work.
// Elsewhere, 64-bit words.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/check.h"
#include "core/cpu_features.h"
#include "core/ct.h"

#if defined(__x86_64__) && !defined(BRM_CORE_PORTABLE_LIMBS)
#define CORE_LOOKUP_AVX2 1
#include <immintrin.h>
#else
#define CORE_LOOKUP_AVX2 0
#endif
#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace brm::core {

#if CORE_LOOKUP_AVX2
// The AVX2 scan, compiled for AVX2 whatever the build's target; only called
// when the processor has it.
template <class T>
[[gnu::target("avx2")]] T ct_lookup_avx2(const T* table, int count, uint64_t index) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 32 == 0);
  constexpr size_t kChunks = sizeof(T) / 32;
  __m256i sum[kChunks];
  for (size_t c = 0; c < kChunks; ++c) sum[c] = _mm256_setzero_si256();
  const __m256i wanted = _mm256_set1_epi32(static_cast<int>(ct_barrier(index)));
  const __m256i one = _mm256_set1_epi32(1);
  __m256i position = one;  // j + 1 in every lane
  const unsigned char* p = reinterpret_cast<const unsigned char*>(table);
  for (int j = 0; j < count; ++j) {
    const __m256i mask = _mm256_cmpeq_epi32(position, wanted);
#pragma GCC unroll 8
    for (size_t c = 0; c < kChunks; ++c) {
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * c));
      sum[c] = _mm256_or_si256(sum[c], _mm256_and_si256(v, mask));
    }
    position = _mm256_add_epi32(position, one);
    p += sizeof(T);
  }
  T r;
  for (size_t c = 0; c < kChunks; ++c) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(reinterpret_cast<unsigned char*>(&r) + 32 * c), sum[c]);
  }
  return r;
}
#endif

template <class T>
T ct_lookup(const T* table, int count, uint64_t index) {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) % 16 == 0);
  CORE_DCHECK(index <= static_cast<uint64_t>(count));
#if CORE_LOOKUP_AVX2
  if constexpr (sizeof(T) % 32 == 0) {
    if (cpu_detail::g_use_avx2) return ct_lookup_avx2(table, count, index);
  }
#endif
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
