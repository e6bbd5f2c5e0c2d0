// Portable integer kernels: the reference every vector kernel must match
// bit for bit (the plane sums are exact integers).
#include "matmul/Kernels.h"

namespace vexo::modelengine {

void int8KernelScalar(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y) {
  const int32_t cols = m.cols;
  for (int32_t r = 0; r < m.rows; ++r) {
    const int8_t* w = m.data + static_cast<std::ptrdiff_t>(r) * cols;
    float rowScale = loadFloat(static_cast<const uint8_t*>(m.scales) + 4 * static_cast<std::ptrdiff_t>(r));
    for (int i = 0; i < n; ++i) {
      int32_t a[3] = {0, 0, 0};
      for (int p = 0; p < 3; ++p) {
        const int8_t* q = planeRow(planes, cols, p, i);
        for (int32_t c = 0; c < cols; ++c) a[p] += w[c] * q[c];
      }
      y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = (rowScale * scales[i]) * combinePlanes(a[0], a[1], a[2]);
    }
  }
}

void int4KernelScalar(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y) {
  const int32_t cols = m.cols;
  const int32_t blocks = cols / VEXO_QUANT_BLOCK_INPUTS;
  for (int32_t r = 0; r < m.rows; ++r) {
    const uint8_t* row = m.blocks + static_cast<std::ptrdiff_t>(r) * blocks * VEXO_QUANT_BLOCK_BYTES;
    float sum[4] = {0, 0, 0, 0};
    for (int32_t b = 0; b < blocks; ++b) {
      const uint8_t* block = row + static_cast<std::ptrdiff_t>(b) * VEXO_QUANT_BLOCK_BYTES;
      float blockScale = halfToFloat(block);
      int8_t w[32];  // even inputs first, as in the planes
      for (int k = 0; k < 16; ++k) {
        w[k] = static_cast<int8_t>(static_cast<int8_t>(block[2 + k] << 4) >> 4);
        w[16 + k] = static_cast<int8_t>(static_cast<int8_t>(block[2 + k]) >> 4);
      }
      for (int i = 0; i < n; ++i) {
        int32_t a[3] = {0, 0, 0};
        for (int p = 0; p < 3; ++p) {
          const int8_t* q = planeRow(planes, cols, p, i) + b * VEXO_QUANT_BLOCK_INPUTS;
          for (int k = 0; k < 32; ++k) a[p] += w[k] * q[k];
        }
        sum[i] += blockScale * combinePlanes(a[0], a[1], a[2]);
      }
    }
    for (int i = 0; i < n; ++i) y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = scales[i] * sum[i];
  }
}

}  // namespace vexo::modelengine
