// The dot product of two 64-value attention heads, shared by both
// Transformers.
#pragma once

#include <cstdint>

namespace vexo::modelengine {

constexpr int32_t kHeadValues = 64;

// Eight independent sums: the order of additions is ours to choose, and
// this one lets the compiler keep them in vector registers instead of one
// serial chain of 64 additions.
inline float headDot(const float* a, const float* b) {
  float sums[8] = {};
  for (int32_t c = 0; c < kHeadValues; c += 8)
    for (int k = 0; k < 8; ++k) sums[k] += a[c + k] * b[c + k];
  return ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
}

}  // namespace vexo::modelengine
