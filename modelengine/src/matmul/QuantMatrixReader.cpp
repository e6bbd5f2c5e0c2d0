// Takes views of quantised matrices out of a mapped model file.
#include "matmul/Kernels.h"

extern "C" int vexo_quant_matrix_read(const uint8_t** cursor, const uint8_t* end, int32_t rows, int32_t cols,
                                      int32_t bits, VexoQuantMatrix* view) {
  if (cursor == nullptr || *cursor == nullptr || end == nullptr || view == nullptr) return 0;
  if (bits != 8 && bits != 4) return 0;
  if (bits == 4 && cols % VEXO_QUANT_BLOCK_INPUTS != 0) return 0;
  if (rows < 0 || cols < 0 || end < *cursor) return 0;
  // 64-bit sizes: rows x cols of two 32-bit values cannot overflow them.
  auto remaining = [&] { return static_cast<uint64_t>(end - *cursor); };
  view->rows = rows;
  view->cols = cols;
  if (bits == 8) {
    uint64_t scaleBytes = 4 * static_cast<uint64_t>(rows);
    uint64_t weightBytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    view->blocks = nullptr;
    view->scales = nullptr;
    view->data = nullptr;
    if (remaining() >= scaleBytes) {
      view->scales = *cursor;
      *cursor += scaleBytes;
    }
    if (remaining() >= weightBytes) {
      view->data = reinterpret_cast<const int8_t*>(*cursor);
      *cursor += weightBytes;
    }
    return view->scales != nullptr && view->data != nullptr;
  }
  uint64_t blockBytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols / VEXO_QUANT_BLOCK_INPUTS) *
                        VEXO_QUANT_BLOCK_BYTES;
  view->scales = nullptr;
  view->data = nullptr;
  view->blocks = nullptr;
  if (remaining() < blockBytes) return 0;
  view->blocks = *cursor;
  *cursor += blockBytes;
  return 1;
}
