#pragma once
// Helpers for secret data: zeroing the compiler keeps, and byte comparison without early exit.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kelvo_monitoring {

// Overwrites n bytes with zeros in a way the optimiser may not drop.
inline void secureZero(void* p, size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// OR of the byte differences of a and b, visiting all n bytes.
inline uint32_t ctDiff(const uint8_t* a, const uint8_t* b, size_t n) {
  uint32_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint32_t>(a[i] ^ b[i]);
  return diff;
}

// 0 when diff (a value below 2^24) is 0, else -1; no branch.
inline int ctVerdict(uint32_t diff) { return -static_cast<int>((diff + 0xFFFFFF) >> 24); }

}  // namespace kelvo_monitoring
