// Vector steps both Transformers (the teacher and the pinyin decoder) take
// the same way: reading a stored weight and adding into the residual stream.
#pragma once

#include <cstddef>
#include <cstring>

namespace vexo::modelengine {

// The epsilon under the square root of every norm the models were trained
// with.
constexpr float kNormEpsilon = 0.00001f;

// Element i of a float array stored in a model file (little-endian and
// unaligned, like every model byte).
inline float weightAt(const void* base, size_t i) {
  float v;
  std::memcpy(&v, static_cast<const char*>(base) + 4 * i, 4);
  return v;
}

inline void addInto(float* residual, const float* add, size_t count) {
  for (size_t j = 0; j < count; ++j) residual[j] += add[j];
}

}  // namespace vexo::modelengine
