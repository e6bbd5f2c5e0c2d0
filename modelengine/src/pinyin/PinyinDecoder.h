// The pinyin decoder's loaded state and its passes, shared by the loader,
// the passes and the search. Weight and norm pointers point into the
// read-only file mapping, where floats may be unaligned: they are
// `const void*` and read with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "GatedLayer.h"
#include "vexo_modelengine.h"

#define VEXO_P2H_HEADER_BYTES 48
#define VEXO_P2H_MAX_ENCODER_LAYERS 8
#define VEXO_P2H_MAX_DECODER_LAYERS 6
#define VEXO_P2H_HEAD_DIM 64
#define VEXO_P2H_ROPE_PAIRS 32       // VEXO_P2H_HEAD_DIM / 2
#define VEXO_P2H_MAX_SOURCE 128      // encoder positions and rotary table rows
#define VEXO_P2H_MAX_TARGET 64       // decoder positions per cache slot
#define VEXO_P2H_SLOTS 8             // self-attention cache slots, two halves of 4
#define VEXO_P2H_STEP_ROWS 8         // rows of one decoder step
#define VEXO_P2H_LOGIT_ROWS 4        // rows of full logits (one per beam)
#define VEXO_P2H_BATCH_LIMIT 4
// The search reads the end-of-sentence id 12289: a smaller target
// vocabulary would let it read past the embedding, so the loader refuses it.
#define VEXO_P2H_MIN_TARGET_VOCAB (VEXO_P2H_END_OF_SENTENCE_ID + 1)

using VexoP2hEncoderLayer = VexoGatedLayer;

struct VexoP2hDecoderLayer {
  const void* self_norm;
  VexoQuantMatrix self_qkv;  // as the encoder's wqkv
  VexoQuantMatrix self_o;
  const void* cross_norm;
  VexoQuantMatrix cross_q;   // dim x dim
  VexoQuantMatrix cross_kv;  // 2 * kv_dim rows (keys, values), dim cols
  VexoQuantMatrix cross_o;
  const void* ffn_norm;
  VexoQuantMatrix w_gate_up;
  VexoQuantMatrix w_down;
};

struct VexoPinyinDecoder {
  const uint8_t* map;
  size_t map_length;

  int32_t encoder_layers, decoder_layers, dim, kv_dim, head_dim, ffn_dim;
  int32_t source_vocab, target_vocab;
  int32_t heads, kv_heads, group;  // group: query heads per key/value head
  int32_t bits;                    // 8 or 4, the layer matrices' width
  float theta;

  VexoMatmulContext matmul;  // its tile is `tile` below

  const void* source_embedding;  // source_vocab x dim floats
  VexoP2hEncoderLayer encoder[VEXO_P2H_MAX_ENCODER_LAYERS];
  const void* encoder_norm;
  VexoQuantMatrix target;  // always 8-bit: target_vocab rows, dim cols
  VexoP2hDecoderLayer decoder[VEXO_P2H_MAX_DECODER_LAYERS];
  const void* decoder_norm;
  const void* output_bias;  // target_vocab floats

  float rope_cos[VEXO_P2H_MAX_SOURCE][VEXO_P2H_ROPE_PAIRS];
  float rope_sin[VEXO_P2H_MAX_SOURCE][VEXO_P2H_ROPE_PAIRS];

  int32_t source_length;  // of the last encoder pass; 0 before any

  float* encoder_out;   // VEXO_P2H_MAX_SOURCE x dim
  float* cross_keys;    // decoder_layers x VEXO_P2H_MAX_SOURCE x kv_dim
  float* cross_values;
  float* self_keys;     // VEXO_P2H_SLOTS x decoder_layers x VEXO_P2H_MAX_TARGET x kv_dim
  float* self_values;
  float* residual;      // VEXO_P2H_MAX_SOURCE x dim
  float* normed;        // VEXO_P2H_MAX_SOURCE x dim; after a decoder pass: the hidden rows
  float* projection;    // VEXO_P2H_MAX_SOURCE x max(dim + 2 * kv_dim, 2 * ffn_dim)
  float* gated;         // VEXO_P2H_MAX_SOURCE x ffn_dim
  float* attention;     // VEXO_P2H_MAX_SOURCE x dim
  float* logits;        // VEXO_P2H_LOGIT_ROWS x target_vocab
  float* tile;          // VEXO_QUANT_TILE_ROWS x max(dim, ffn_dim)

  float* buffers;  // the one zero-filled allocation every float* above points into
  size_t buffer_floats;
};

namespace vexo::p2h {

struct Cancel {
  VexoCancelCallback fn;
  uintptr_t arg;
  bool requested() const { return fn != nullptr && fn(arg) != 0; }
};

// Encodes `count` (1..VEXO_P2H_MAX_SOURCE) source ids and leaves the
// cross-attention keys and values of every decoder layer in the handle.
// False on an id outside 0..source_vocab - 1 or on cancellation (polled
// before each layer); the recorded source length is then 0.
bool encoderPass(VexoPinyinDecoder* m, const int32_t* ids, int32_t count, const Cancel& cancel);

// Runs `count` (1..VEXO_P2H_MAX_TARGET) target ids at positions 0.. into
// cache slot `slot`; hidden row 0 (normed) is then the last position's.
// False without an encoder pass, on an id outside 0..target_vocab - 1 or on
// cancellation (polled before each layer).
bool prefixPass(VexoPinyinDecoder* m, int32_t slot, const int32_t* ids, int32_t count, const Cancel& cancel);

// One decoder position for `rows` (1..VEXO_P2H_STEP_ROWS) rows: row r takes
// ids[r] into slots[r], first copying positions 0..position - 1 from
// parents[r] when that is another slot (0..7). Hidden row r is then row r's.
// False on any value out of range or without an encoder pass.
bool decoderStep(VexoPinyinDecoder* m, int32_t rows, int32_t position, const int32_t* slots,
                 const int32_t* parents, const int32_t* ids);

// The raw logit of `id` from hidden row `row`: one embedding-row dot product.
float tokenLogit(const VexoPinyinDecoder* m, int32_t row, int32_t id);

// Full logits of hidden rows 0..rows - 1 (at most VEXO_P2H_LOGIT_ROWS) into
// logits row by row, bias added, each row log-softmaxed when asked.
void fullLogits(VexoPinyinDecoder* m, int32_t rows, bool logSoftmax);

}  // namespace vexo::p2h
