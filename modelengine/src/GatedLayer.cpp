// The widths and file blocks of one gated layer.
#include "GatedLayer.h"

#include "ModelFile.h"

namespace vexo::modelengine {

bool gatedShapeValid(uint32_t dim, uint32_t kvDim, uint32_t headDim, uint32_t ffnDim, uint32_t maxFfnDim,
                     bool fourBit) {
  if (dim < 64 || dim > 512 || dim % 64 != 0) return false;
  if (kvDim < 64 || kvDim > 256 || kvDim % 64 != 0) return false;
  if ((dim / 64) % (kvDim / 64) != 0) return false;
  if (headDim != 64) return false;
  if (ffnDim < 64 || ffnDim > maxFfnDim) return false;
  return !fourBit || ffnDim % VEXO_QUANT_BLOCK_INPUTS == 0;
}

bool readGatedLayer(const uint8_t** cursor, const uint8_t* end, int32_t dim, int32_t kvDim, int32_t ffnDim,
                    int32_t bits, VexoGatedLayer* layer) {
  using modelfile::takeFloats;
  return (layer->attn_norm = takeFloats(cursor, end, dim)) != nullptr &&
         vexo_quant_matrix_read(cursor, end, dim + 2 * kvDim, dim, bits, &layer->wqkv) &&
         vexo_quant_matrix_read(cursor, end, dim, dim, bits, &layer->wo) &&
         (layer->ffn_norm = takeFloats(cursor, end, dim)) != nullptr &&
         vexo_quant_matrix_read(cursor, end, 2 * ffnDim, dim, bits, &layer->w_gate_up) &&
         vexo_quant_matrix_read(cursor, end, dim, ffnDim, bits, &layer->w_down);
}

}  // namespace vexo::modelengine
