/*
 * Prints a failed CORE_DCHECK's file, line and condition to stderr, then aborts.
 */
#include "core/check.h"

#include <cstdio>
#include <cstdlib>

namespace brm::core {

void dcheck_failed(const char* cond, const char* file, int line) noexcept {
  std::fprintf(stderr, "%s:%d: CORE_DCHECK failed: %s\n", file, line, cond);
  std::abort();
}

}  // namespace brm::core
