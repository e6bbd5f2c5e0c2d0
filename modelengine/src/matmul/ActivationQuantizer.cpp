// Activation rows as one scale and three planes of signed bytes.
#include <cfloat>
#include <cmath>

#include "matmul/Kernels.h"

namespace vexo::modelengine {

bool allFinite(const float* x, std::ptrdiff_t count) {
#if defined(__x86_64__)
  if (kernelIsa() >= VEXO_ISA_AVX2) return allFiniteAvx2(x, count);
#endif
  bool finite = true;
  for (std::ptrdiff_t c = 0; c < count; ++c) finite &= std::isfinite(x[c]);
  return finite;
}

float quantizeRow(const float* x, int32_t cols, int32_t bits, int8_t* planes, std::ptrdiff_t stride) {
#if defined(__x86_64__)
  if (kernelIsa() >= VEXO_ISA_AVX2) return quantizeRowAvx2(x, cols, bits, planes, stride);
#endif
  // Non-finite values count as 0: a NaN or infinite scale would send
  // NaN into the float-to-int8 conversions, which is undefined.
  float m = 0.0f;
  for (int32_t c = 0; c < cols; ++c) {
    float a = std::fabs(x[c]);
    if (std::isfinite(a) && a > m) m = a;
  }
  float s = 1.0f;
  if (m > 0.0f) {
    s = m / 127.0f;
    if (s < FLT_MIN) s = FLT_MIN;  // never a subnormal scale
  }
  int8_t* q0 = planes;
  int8_t* q1 = planes + stride;
  int8_t* q2 = planes + 2 * stride;
  for (int32_t c = 0; c < cols; ++c) {
    // 4-bit rows: each block of 32 holds its even inputs first.
    int32_t at = c;
    if (bits == 4 && c < cols - cols % VEXO_QUANT_BLOCK_INPUTS) {
      int32_t within = c % VEXO_QUANT_BLOCK_INPUTS;
      at = c - within + (within % 2) * 16 + within / 2;
    }
    float v = std::isfinite(x[c]) ? x[c] : 0.0f;
    // Default rounding mode: nearest, ties to even.
    float r0 = v / s;
    float n0 = std::nearbyint(r0);
    float r1 = (r0 - n0) * 254.0f;
    float n1 = std::nearbyint(r1);
    float r2 = (r1 - n1) * 254.0f;
    float n2 = std::nearbyint(r2);
    q0[at] = static_cast<int8_t>(n0);
    q1[at] = static_cast<int8_t>(n1);
    q2[at] = static_cast<int8_t>(n2);
  }
  return s;
}

}  // namespace vexo::modelengine

extern "C" void vexo_quantize_activations_x4(const float* x, int32_t cols, int32_t bits, float scales[4],
                                             int8_t* planes) {
  using namespace vexo::modelengine;
  for (int i = 0; i < 4; ++i)
    scales[i] = quantizeRow(x + static_cast<std::ptrdiff_t>(i) * cols, cols, bits, planes + i * cols, 4 * cols);
}
