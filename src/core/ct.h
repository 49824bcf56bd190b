#pragma once
// Constant-time helpers.
//
// Masks are uint64_t values that are either all ones (true) or all zeros
// (false). Secret-dependent choices are made by combining values with masks,
// never by branching, so neither the branch predictor nor the instruction
// stream depends on a secret.
//
// ct_secret / ct_public tell valgrind memcheck which bytes are secret: a
// secret byte is marked "undefined", and memcheck then reports every branch
// or memory index computed from it. That turns memcheck into a checker for
// constant-time code (see tests/ct/). MemorySanitizer can play the same role
// (poisoned = secret) for code valgrind cannot execute; the build of that
// check defines BRM_CT_MSAN. In normal builds both are no-ops.
//
// When the code does branch on a value derived from secrets (a rejection
// sampling test, a failure status that is returned to the caller), it first
// passes the value through ct_declassify in one visible line, which documents
// the decision and tells memcheck that the outcome is public.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#ifdef BRM_CT_VALGRIND
#include <valgrind/memcheck.h>
#endif
#ifdef BRM_CT_MSAN
#include <sanitizer/msan_interface.h>
#endif

namespace brm::core {

inline void ct_secret(const void* p, size_t n) {
#if defined(BRM_CT_VALGRIND)
  (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#elif defined(BRM_CT_MSAN)
  __msan_poison(p, n);
#else
  (void)p;
  (void)n;
#endif
}

inline void ct_public(const void* p, size_t n) {
#if defined(BRM_CT_VALGRIND)
  (void)VALGRIND_MAKE_MEM_DEFINED(p, n);
#elif defined(BRM_CT_MSAN)
  __msan_unpoison(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// Hides the value of x from the optimiser so that it cannot turn mask
// arithmetic back into a conditional branch.
constexpr uint64_t ct_barrier(uint64_t x) {
  if (!std::is_constant_evaluated()) __asm__("" : "+r"(x));
  return x;
}

// bit must be 0 or 1. Returns 0 or all ones.
constexpr uint64_t ct_mask_from_bit(uint64_t bit) { return uint64_t{0} - bit; }

// All ones if x != 0.
constexpr uint64_t ct_mask_nonzero(uint64_t x) { return ct_mask_from_bit((x | (uint64_t{0} - x)) >> 63); }

// All ones if x == 0.
constexpr uint64_t ct_mask_zero(uint64_t x) { return ~ct_mask_nonzero(x); }

// All ones if a == b.
constexpr uint64_t ct_mask_eq(uint64_t a, uint64_t b) { return ct_mask_zero(a ^ b); }

// All ones if a < b (unsigned): the borrow out of a - b, from the top bits
// alone.
constexpr uint64_t ct_mask_lt(uint64_t a, uint64_t b) {
  return ct_mask_from_bit((a ^ ((a ^ b) | ((a - b) ^ b))) >> 63);
}

// mask ? a : b
constexpr uint64_t ct_select_u64(uint64_t mask, uint64_t a, uint64_t b) {
  mask = ct_barrier(mask);
  return (a & mask) | (b & ~mask);
}

// Declassifies a mask and turns it into a bool for a deliberate branch.
// Use only on values whose disclosure is harmless (see the file comment).
inline bool ct_declassify(uint64_t mask) {
  ct_public(&mask, sizeof mask);
  return mask != 0;
}

}  // namespace brm::core
