#pragma once
// ScopedWipe: wipes an object with secure_wipe when the scope ends, so every
// return path of a function that holds secrets on its stack clears them.

#include "core/sha256.h"

namespace brm::core {

template <class T>
class ScopedWipe {
 public:
  explicit ScopedWipe(T& obj) : obj_(obj) {}
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;
  ~ScopedWipe() { secure_wipe(&obj_, sizeof obj_); }

 private:
  T& obj_;
};

}  // namespace brm::core
