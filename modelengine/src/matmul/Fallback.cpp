// Everything the integer paths do not take: dequantise 256 weight rows at a
// time into the model's tile and let BLAS multiply.
#include <cblas.h>

#include "matmul/Kernels.h"

namespace vexo::modelengine {
namespace {

// Dequantised weight r of the matrix into out[0..cols).
void dequantizeRow(const VexoQuantMatrix& m, int32_t r, float* out) {
#if defined(__x86_64__)
  if (kernelIsa() >= VEXO_ISA_AVX2) return dequantizeRowAvx2(m, r, out);
#endif
  if (m.blocks != nullptr) {
    const int32_t blocks = m.cols / VEXO_QUANT_BLOCK_INPUTS;
    const uint8_t* row = m.blocks + static_cast<std::ptrdiff_t>(r) * blocks * VEXO_QUANT_BLOCK_BYTES;
    for (int32_t b = 0; b < blocks; ++b) {
      const uint8_t* block = row + static_cast<std::ptrdiff_t>(b) * VEXO_QUANT_BLOCK_BYTES;
      const float scale = halfToFloat(block);
      float* o = out + b * VEXO_QUANT_BLOCK_INPUTS;
      for (int k = 0; k < 16; ++k) {
        o[2 * k] = scale * static_cast<float>(static_cast<int8_t>(block[2 + k] << 4) >> 4);
        o[2 * k + 1] = scale * static_cast<float>(static_cast<int8_t>(block[2 + k]) >> 4);
      }
    }
    return;
  }
  const float scale = loadFloat(static_cast<const uint8_t*>(m.scales) + 4 * static_cast<std::ptrdiff_t>(r));
  const int8_t* q = m.data + static_cast<std::ptrdiff_t>(r) * m.cols;
  for (int32_t c = 0; c < m.cols; ++c) out[c] = scale * static_cast<float>(q[c]);
}

// Debian's default OpenBLAS is the threaded build; the engine links the
// serial one, and this keeps a threaded one (if the loader picks it anyway)
// from spreading one multiply over a pool.
void singleThreadedBlas() {
  static const bool once = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  (void)once;
}

}  // namespace
}  // namespace vexo::modelengine

extern "C" void vexo_quant_matmul_fallback(VexoMatmulContext* context, const VexoQuantMatrix* matrix,
                                           const float* x, float* y, int32_t n) {
  using namespace vexo::modelengine;
  const VexoQuantMatrix& m = *matrix;
  if (n < 1 || m.rows <= 0) return;
  if (m.cols <= 0) {
    for (std::ptrdiff_t k = 0; k < static_cast<std::ptrdiff_t>(n) * m.rows; ++k) y[k] = 0.0f;
    return;
  }
  if (context->tile == nullptr || context->tile_cols < m.cols) {
    // No room to dequantise a tile: the same sums without BLAS, one weight
    // value at a time. Slow, but a multiply cannot fail.
    for (int32_t r = 0; r < m.rows; ++r) {
      for (int32_t i = 0; i < n; ++i) {
        const float* xi = x + static_cast<std::ptrdiff_t>(i) * m.cols;
        float sum = 0.0f;
        float w[VEXO_QUANT_BLOCK_INPUTS];
        for (int32_t c0 = 0; c0 < m.cols; c0 += VEXO_QUANT_BLOCK_INPUTS) {
          // Dequantise piecewise through a small buffer on the stack.
          int32_t len = m.cols - c0 < VEXO_QUANT_BLOCK_INPUTS ? m.cols - c0 : VEXO_QUANT_BLOCK_INPUTS;
          if (m.blocks != nullptr) {
            const uint8_t* block = m.blocks + (static_cast<std::ptrdiff_t>(r) * (m.cols / VEXO_QUANT_BLOCK_INPUTS) +
                                               c0 / VEXO_QUANT_BLOCK_INPUTS) * VEXO_QUANT_BLOCK_BYTES;
            const float scale = halfToFloat(block);
            for (int k = 0; k < 16; ++k) {
              w[2 * k] = scale * static_cast<float>(static_cast<int8_t>(block[2 + k] << 4) >> 4);
              w[2 * k + 1] = scale * static_cast<float>(static_cast<int8_t>(block[2 + k]) >> 4);
            }
          } else {
            const float scale =
                loadFloat(static_cast<const uint8_t*>(m.scales) + 4 * static_cast<std::ptrdiff_t>(r));
            const int8_t* q = m.data + static_cast<std::ptrdiff_t>(r) * m.cols + c0;
            for (int32_t k = 0; k < len; ++k) w[k] = scale * static_cast<float>(q[k]);
          }
          for (int32_t k = 0; k < len; ++k) sum += w[k] * xi[c0 + k];
        }
        y[static_cast<std::ptrdiff_t>(i) * m.rows + r] = sum;
      }
    }
    return;
  }
  singleThreadedBlas();
  for (int32_t first = 0; first < m.rows; first += VEXO_QUANT_TILE_ROWS) {
    int32_t count = m.rows - first < VEXO_QUANT_TILE_ROWS ? m.rows - first : VEXO_QUANT_TILE_ROWS;
    for (int32_t r = 0; r < count; ++r)
      dequantizeRow(m, first + r, context->tile + static_cast<std::ptrdiff_t>(r) * m.cols);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, count, m.cols, 1.0f, x, m.cols, context->tile, m.cols,
                0.0f, y + first, m.rows);
  }
}
