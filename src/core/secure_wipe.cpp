#include <cstring>

#include "core/sha256.h"

namespace brm::core {

void secure_wipe(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The empty asm claims to read the buffer through p, so the memset above is
  // not a dead store even when the object is about to go out of scope.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace brm::core
