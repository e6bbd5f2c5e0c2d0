// The teacher model's records, shared by its loaders and its scorer.
// Weight and norm pointers point into the read-only file mapping, where
// floats may be unaligned: they are `const void*` and read with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "GatedLayer.h"
#include "vexo_modelengine.h"

extern "C" {

// ---- Current format ("VEXOLM62" 8-bit, "VEXOLM63" 4-bit weights) --------

#define VEXO_LM_HEADER_BYTES 40
#define VEXO_LM_MAX_LAYERS 16
#define VEXO_LM_HEAD_DIM 64
#define VEXO_LM_MAX_POSITIONS 256  // positions in flight and rotary table rows
#define VEXO_LM_ROPE_PAIRS 32      // VEXO_LM_HEAD_DIM / 2
#define VEXO_LM_CACHE_TOKENS 65    // the multi-token context cache
#define VEXO_LM_BATCH_LIMIT 8

typedef VexoGatedLayer VexoLmLayer;  // the pinyin encoder's layers are the same record

typedef struct VexoLmModel {
  const uint8_t* map;
  size_t map_length;

  int32_t layers, dim, kv_dim, head_dim, ffn_dim, vocab;
  int32_t heads, kv_heads, group;  // group: query heads per key/value head
  int32_t bits;                    // 8 or 4, the layer matrices' width
  float rope_base;

  VexoMatmulContext matmul;  // its tile is `tile` below

  VexoQuantMatrix embedding;  // always 8-bit: vocab rows, dim cols
  VexoLmLayer layer[VEXO_LM_MAX_LAYERS];
  const void* final_norm;   // dim floats
  const void* output_bias;  // vocab floats

  float rope_cos[VEXO_LM_MAX_POSITIONS][VEXO_LM_ROPE_PAIRS];
  float rope_sin[VEXO_LM_MAX_POSITIONS][VEXO_LM_ROPE_PAIRS];

  // One-token context cache.
  int32_t one_valid;
  int32_t one_token;
  float* one_final;  // dim
  float* one_keys;   // layers x kv_dim
  float* one_values;

  // Multi-token context cache: layer by layer, position by position.
  int32_t multi_count;
  int32_t multi_tokens[VEXO_LM_CACHE_TOKENS];
  float* multi_final;   // dim
  float* multi_keys;    // layers x VEXO_LM_CACHE_TOKENS x kv_dim
  float* multi_values;

  // Working buffers for up to VEXO_LM_MAX_POSITIONS positions.
  float* residual;    // positions x dim
  float* normed;      // positions x dim
  float* projection;  // positions x max(dim + 2 * kv_dim, 2 * ffn_dim)
  float* gated;       // positions x ffn_dim
  float* projection2; // positions x dim
  float* tile;        // VEXO_QUANT_TILE_ROWS x max(ffn_dim, dim)

  float* buffers;  // the one zero-filled allocation every float* above points into
  size_t buffer_floats;
} VexoLmModel;

// Loads the current format from `path` (magic already peeked by the caller).
// Returns a model owned by the caller (free with vexo_lm_model_free) or null;
// a failure leaves nothing allocated or mapped.
VexoLmModel* vexo_lm_load_current(const char* path);
// Frees the buffers, then the mapping, then the record. Null is ignored.
void vexo_lm_model_free(VexoLmModel* model);

// ---- Legacy format ("VEXOLM61") -------------------------------------------

#define VEXO_LM61_LENGTH_8BIT 8013020u
#define VEXO_LM61_LENGTH_4BIT 5948444u
#define VEXO_LM61_VOCAB 12288
#define VEXO_LM61_DIM 256
#define VEXO_LM61_POSITIONS 256
#define VEXO_LM61_LAYERS 6
#define VEXO_LM61_FFN 1024
#define VEXO_LM61_LAYER_START 3212316u
#define VEXO_LM61_LAYER_BYTES_8BIT 799776u
#define VEXO_LM61_LAYER_BYTES_4BIT 455680u

typedef struct VexoLegacyMatrix {
  const uint8_t* data;      // 8-bit: rows x cols bytes; 4-bit: packed nibbles with an offset of 8
  const void* bias;         // rows floats
  const void* half_scales;  // 4-bit: one half per 32 weights; null for 8-bit
  float scale;              // 8-bit only: weight = (byte - zero) * scale
  float zero;
  uint32_t cols;
  uint32_t rows;
} VexoLegacyMatrix;

typedef struct VexoLmLegacyLayer {
  const void* norm1_gain;
  const void* norm1_bias;
  const void* norm2_gain;
  const void* norm2_bias;
  VexoLegacyMatrix qkv;       // 768 rows, 256 cols
  VexoLegacyMatrix attn_out;  // 256 x 256
  VexoLegacyMatrix ffn_up;    // 1024 rows, 256 cols
  VexoLegacyMatrix ffn_down;  // 256 rows, 1024 cols
} VexoLmLegacyLayer;

typedef struct VexoLmLegacyModel {
  const uint8_t* map;
  size_t map_length;
  int32_t bits;

  const uint8_t* token_embedding;  // vocab x dim bytes
  float token_scale, token_zero;
  const uint8_t* position_embedding;  // positions x dim bytes
  float position_scale, position_zero;
  const void* input_bias;  // dim floats
  VexoLmLegacyLayer layer[VEXO_LM61_LAYERS];
  const void* final_gain;
  const void* final_bias;

  // Context caches, as in the current format with dim = kv_dim = 256.
  int32_t one_valid;
  int32_t one_token;
  float one_final[VEXO_LM61_DIM];
  float one_keys[VEXO_LM61_LAYERS * VEXO_LM61_DIM];
  float one_values[VEXO_LM61_LAYERS * VEXO_LM61_DIM];
  int32_t multi_count;
  int32_t multi_tokens[VEXO_LM_CACHE_TOKENS];
  float multi_final[VEXO_LM61_DIM];
  float multi_keys[VEXO_LM61_LAYERS * VEXO_LM_CACHE_TOKENS * VEXO_LM61_DIM];
  float multi_values[VEXO_LM61_LAYERS * VEXO_LM_CACHE_TOKENS * VEXO_LM61_DIM];

  // Working buffers for 256 positions.
  float residual[VEXO_LM61_POSITIONS * VEXO_LM61_DIM];
  float normed[VEXO_LM61_POSITIONS * VEXO_LM61_DIM];
  float projection[VEXO_LM61_POSITIONS * VEXO_LM61_FFN];  // query-key-value and feed-forward up
  float projection2[VEXO_LM61_POSITIONS * VEXO_LM61_DIM];
  float dequant[VEXO_LM61_FFN * VEXO_LM61_DIM];  // the largest matrix; also feed-forward temporaries
} VexoLmLegacyModel;

// Loads a legacy file. Returns a model owned by the caller (free with
// vexo_lm_v61_free) or null; a failure leaves nothing allocated or mapped.
VexoLmLegacyModel* vexo_lm_load_v61(const char* path);
// Unmaps and frees. Null is ignored.
void vexo_lm_v61_free(VexoLmLegacyModel* model);

}  // extern "C"
