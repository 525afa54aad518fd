// Overwrites text that held a secret (the profile carries the private key)
// before its memory is released or reused.
#pragma once

#include <cstring>
#include <string>

namespace varnok {

inline void wipe(char* data, std::size_t size) {
  if (size == 0) return;
  std::memset(data, 0, size);
  // Keeps the compiler from dropping the stores to memory about to be freed.
  asm volatile("" : : "r"(data) : "memory");
}

inline void wipe(std::string& s) {
  wipe(s.data(), s.size());
  s.clear();
}

}  // namespace varnok
