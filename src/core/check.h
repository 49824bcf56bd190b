#pragma once
// CORE_DCHECK(cond): an internal invariant, checked only in debug builds.
//
// Release builds (NDEBUG) compile the condition away entirely, so a check may
// be as expensive as it likes. The constant-time test build also disables the
// checks: a few of them look at secret values, and a debug-only branch on a
// secret would be reported as a timing leak.
//
// A failed check is a bug in this library, never a user error, so it aborts.

#if !defined(NDEBUG) && !defined(BRM_CT_VALGRIND) && !defined(BRM_CT_MSAN)
#define CORE_DCHECK_ENABLED 1
#else
#define CORE_DCHECK_ENABLED 0
#endif

namespace brm::core {
[[noreturn]] void dcheck_failed(const char* cond, const char* file, int line) noexcept;
}  // namespace brm::core

#if CORE_DCHECK_ENABLED
#define CORE_DCHECK(cond) ((cond) ? (void)0 : ::brm::core::dcheck_failed(#cond, __FILE__, __LINE__))
#else
#define CORE_DCHECK(cond) ((void)0)
#endif
