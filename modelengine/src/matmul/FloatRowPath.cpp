// One activation row times 4-bit weights in single precision, without
// quantising the activations.
#include "matmul/Kernels.h"

extern "C" void vexo_quant_matmul_float_row(const VexoQuantMatrix* matrix, const float* x, float* y) {
  using namespace vexo::modelengine;
  const int32_t blocks = matrix->cols / VEXO_QUANT_BLOCK_INPUTS;
  for (int32_t r = 0; r < matrix->rows; ++r) {
    const uint8_t* row = matrix->blocks + static_cast<std::ptrdiff_t>(r) * blocks * VEXO_QUANT_BLOCK_BYTES;
    float sum = 0.0f;
    for (int32_t b = 0; b < blocks; ++b) {
      const uint8_t* block = row + static_cast<std::ptrdiff_t>(b) * VEXO_QUANT_BLOCK_BYTES;
      const float scale = halfToFloat(block);
      const float* xb = x + b * VEXO_QUANT_BLOCK_INPUTS;
      for (int k = 0; k < 16; ++k) {
        float lo = static_cast<float>(static_cast<int8_t>(block[2 + k] << 4) >> 4);
        float hi = static_cast<float>(static_cast<int8_t>(block[2 + k]) >> 4);
        sum += (lo * scale) * xb[2 * k];
        sum += (hi * scale) * xb[2 * k + 1];
      }
    }
    y[r] = sum;
  }
}
