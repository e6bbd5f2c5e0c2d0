// The quantised multiply: picks a path by shape and the model's features.
#include "matmul/Kernels.h"

namespace vexo::modelengine {
namespace {

bool isFourBit(const VexoQuantMatrix& m) { return m.blocks != nullptr; }

using Kernel = void (*)(const VexoQuantMatrix&, const float*, const int8_t*, int, float*);

// The dot-product kernel runs AVX2 at most; the 4-row kernel the widest
// available. Both give the same exact sums whichever runs.
Kernel dotKernel(bool fourBit) {
#if defined(__x86_64__)
  if (kernelIsa() >= VEXO_ISA_AVX2) return fourBit ? int4KernelAvx2 : int8KernelAvx2;
#endif
  return fourBit ? int4KernelScalar : int8KernelScalar;
}

Kernel matrixKernel(bool fourBit) {
#if defined(__x86_64__)
  if (kernelIsa() >= VEXO_ISA_AVX512) return fourBit ? int4KernelAvx512 : int8KernelAvx512;
#endif
  return dotKernel(fourBit);
}

// Quantises n (1..4) rows into the stack area and runs the kernel on them.
void runQuantized(Kernel kernel, const VexoQuantMatrix& m, const float* x, float* y, int n) {
  alignas(64) int8_t planes[3 * 4 * VEXO_QUANT_MAX_INT_COLS];
  float scales[4];
  const int32_t bits = isFourBit(m) ? 4 : 8;
  for (int i = 0; i < n; ++i)
    scales[i] = quantizeRow(x + static_cast<std::ptrdiff_t>(i) * m.cols, m.cols, bits, planes + i * m.cols,
                            4 * m.cols);
  kernel(m, scales, planes, n, y);
}

}  // namespace
}  // namespace vexo::modelengine

using namespace vexo::modelengine;

extern "C" VexoMatmulPath vexo_quant_matmul_path(const VexoMatmulContext* context, const VexoQuantMatrix* matrix,
                                                 int32_t n) {
  const VexoQuantMatrix& m = *matrix;
  const bool dot = (context->features & 0xffffffffu) != 0;
  const bool mat = (context->features >> 32) != 0;
  const bool intCols = m.cols > 0 && m.cols <= VEXO_QUANT_MAX_INT_COLS;
  if (m.data != nullptr && m.blocks == nullptr) {
    if (dot && n >= 1 && n <= context->batch_limit && intCols && m.cols % 16 == 0) {
      if (mat && m.rows % 4 == 0) return VEXO_PATH_INT8_X4;
      if (n <= 4) return VEXO_PATH_INT8_DOT;
    }
    return VEXO_PATH_FALLBACK;
  }
  if (m.blocks != nullptr) {
    if (dot && n >= 1 && n <= 4 && intCols && m.cols % VEXO_QUANT_BLOCK_INPUTS == 0) {
      if (n == 4 && mat && m.rows % 4 == 0) return VEXO_PATH_INT4_X4;
      return VEXO_PATH_INT4_DOT;
    }
    if (n == 1) return VEXO_PATH_FLOAT_ROW;
  }
  return VEXO_PATH_FALLBACK;
}

extern "C" void vexo_quant_matmul(VexoMatmulContext* context, const VexoQuantMatrix* matrix, const float* x,
                                  float* y, int32_t n) {
  const VexoQuantMatrix& m = *matrix;
  if (n < 1 || m.rows <= 0) return;
  const std::ptrdiff_t outputs = static_cast<std::ptrdiff_t>(n) * m.rows;
  // A view without weights (never read successfully) multiplies as zeros.
  if ((m.blocks == nullptr && (m.data == nullptr || m.scales == nullptr)) || m.cols <= 0) {
    for (std::ptrdiff_t k = 0; k < outputs; ++k) y[k] = 0.0f;
    return;
  }
  VexoMatmulPath path = vexo_quant_matmul_path(context, matrix, n);
  // Quantising a NaN or an infinity would lose it; the float paths keep
  // float semantics, so such calls go there.
  if (path != VEXO_PATH_FALLBACK && path != VEXO_PATH_FLOAT_ROW &&
      !allFinite(x, static_cast<std::ptrdiff_t>(n) * m.cols))
    path = isFourBit(m) && n == 1 ? VEXO_PATH_FLOAT_ROW : VEXO_PATH_FALLBACK;
  switch (path) {
    case VEXO_PATH_INT8_X4: {
      int32_t i = 0;
      for (; i + 4 <= n; i += 4)
        runQuantized(matrixKernel(false), m, x + static_cast<std::ptrdiff_t>(i) * m.cols,
                     y + static_cast<std::ptrdiff_t>(i) * m.rows, 4);
      if (i < n)
        runQuantized(dotKernel(false), m, x + static_cast<std::ptrdiff_t>(i) * m.cols,
                     y + static_cast<std::ptrdiff_t>(i) * m.rows, n - i);
      return;
    }
    case VEXO_PATH_INT8_DOT:
    case VEXO_PATH_INT4_DOT:
      runQuantized(dotKernel(isFourBit(m)), m, x, y, n);
      return;
    case VEXO_PATH_INT4_X4:
      runQuantized(matrixKernel(true), m, x, y, 4);
      return;
    case VEXO_PATH_FLOAT_ROW:
      vexo_quant_matmul_float_row(matrix, x, y);
      return;
    case VEXO_PATH_FALLBACK:
      vexo_quant_matmul_fallback(context, matrix, x, y, n);
      return;
  }
}

extern "C" void vexo_quant_matmul_int8_x4(const VexoQuantMatrix* matrix, const float scales[4],
                                          const int8_t* planes, float* y) {
  if (matrix->cols <= 0 || matrix->cols > VEXO_QUANT_MAX_INT_COLS) return;
  matrixKernel(false)(*matrix, scales, planes, 4, y);
}

extern "C" void vexo_quant_matmul_int4_x4(const VexoQuantMatrix* matrix, const float scales[4],
                                          const int8_t* planes, float* y) {
  if (matrix->cols <= 0 || matrix->cols > VEXO_QUANT_MAX_INT_COLS) return;
  matrixKernel(true)(*matrix, scales, planes, 4, y);
}

extern "C" void vexo_quant_matmul_dot(const VexoQuantMatrix* matrix, const float* x, float* y, int32_t n) {
  if (n < 1 || n > 4 || matrix->cols <= 0 || matrix->cols > VEXO_QUANT_MAX_INT_COLS) return;
  runQuantized(dotKernel(matrix->blocks != nullptr), *matrix, x, y, n);
}
