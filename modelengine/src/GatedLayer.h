// The layer both rotary Transformers are made of (every teacher layer, every
// pinyin encoder layer): a norm, fused query/key/value and output
// projections, a second norm and a gated feed-forward pair. Norm weights
// point into the read-only mapping, where floats may be unaligned: they are
// `const void*` and read with memcpy.
#pragma once

#include <cstdint>

#include "vexo_modelengine.h"

typedef struct VexoGatedLayer {
  const void* attn_norm;      // dim floats
  VexoQuantMatrix wqkv;       // dim + 2 * kv_dim rows (query, keys, values), dim cols
  VexoQuantMatrix wo;         // dim x dim
  const void* ffn_norm;       // dim floats
  VexoQuantMatrix w_gate_up;  // 2 * ffn_dim rows (gate, then up), dim cols
  VexoQuantMatrix w_down;     // dim rows, ffn_dim cols
} VexoGatedLayer;

namespace vexo::modelengine {

// The header rules on the widths: dim 64..512 and kvDim 64..256, both
// multiples of the 64-value head, query heads a multiple of key/value heads,
// headDim exactly 64, ffnDim 64..maxFfnDim and, for 4-bit weights, whole
// 32-input blocks.
bool gatedShapeValid(uint32_t dim, uint32_t kvDim, uint32_t headDim, uint32_t ffnDim, uint32_t maxFfnDim,
                     bool fourBit);

// Takes one layer's blocks in file order at the cursor (advanced past them),
// the matrices at `bits` width. False when the bytes before `end` run out;
// the layer is then partly filled.
bool readGatedLayer(const uint8_t** cursor, const uint8_t* end, int32_t dim, int32_t kvDim, int32_t ffnDim,
                    int32_t bits, VexoGatedLayer* layer);

}  // namespace vexo::modelengine
