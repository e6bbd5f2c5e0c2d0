// The pinyin decoder's passes: the encoder, the decoder over a prefix, one
// decoder step for a few beams, and the output scores. RMSNorm, rotary
// positions and a gated feed-forward layer; every projection goes through
// the quantised multiply for all rows of the pass at once.
#include <cmath>
#include <cstring>

#include "HeadDot.h"
#include "ModelVectors.h"
#include "RotaryTables.h"
#include "pinyin/PinyinDecoder.h"

using vexo::modelengine::addInto;
using vexo::modelengine::headDot;
using vexo::modelengine::kNormEpsilon;
using vexo::modelengine::weightAt;

namespace {

constexpr int32_t kHead = VEXO_P2H_HEAD_DIM;
static_assert(kHead == vexo::modelengine::kHeadValues);

size_t at(int32_t row, int32_t width) { return static_cast<size_t>(row) * static_cast<size_t>(width); }

void decoderRmsNorm(const float* x, const void* weight, int32_t c, float* out) {
  // Eight independent sums (C is a multiple of 64), as in the head dot
  // products.
  float sums[8] = {};
  for (int32_t j = 0; j < c; j += 8)
    for (int k = 0; k < 8; ++k) sums[k] += x[j + k] * x[j + k];
  const float squares = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
  const float r = 1.0f / std::sqrt(squares / static_cast<float>(c) + kNormEpsilon);
  for (int32_t j = 0; j < c; ++j) out[j] = x[j] * r * weightAt(weight, j);
}

void normRows(const VexoPinyinDecoder* m, const void* weight, int32_t n, float* out) {
  for (int32_t i = 0; i < n; ++i) decoderRmsNorm(m->residual + at(i, m->dim), weight, m->dim, out + at(i, m->dim));
}

// Rotates the query heads and key heads of a fused projection row.
void rotateRow(const VexoPinyinDecoder* m, float* row, int32_t p) {
  vexo::modelengine::rotateFusedRow(row, m->heads, m->kv_heads, m->dim, m->rope_cos[p], m->rope_sin[p]);
}

// Keys and values of `count` positions, position j's key head g at
// keys + j * stride + g * 64.
struct KeyValues {
  const float* keys;
  const float* values;
  size_t stride;
  int32_t count;
};

// Every query head of one row attends to all positions of `kv`; head h
// reads key/value head h / group and writes out[h * 64 ..].
void attendRow(const VexoPinyinDecoder* m, const float* query, const KeyValues& kv, float* out) {
  float weights[VEXO_P2H_MAX_SOURCE];
  const float scale = 1.0f / std::sqrt(static_cast<float>(kHead));
  for (int32_t h = 0; h < m->heads; ++h) {
    const int32_t g = h / m->group;
    const float* q = query + h * kHead;
    float largest = -1e30f;
    for (int32_t j = 0; j < kv.count; ++j) {
      const float* key = kv.keys + j * kv.stride + g * kHead;
      weights[j] = headDot(q, key) * scale;
      if (weights[j] > largest) largest = weights[j];
    }
    float sum[kHead] = {};
    float total = 0.0f;
    for (int32_t j = 0; j < kv.count; ++j) {
      const float w = std::exp(weights[j] - largest);
      total += w;
      const float* value = kv.values + j * kv.stride + g * kHead;
      for (int32_t c = 0; c < kHead; ++c) sum[c] += w * value[c];
    }
    const float inverse = 1.0f / total;
    for (int32_t c = 0; c < kHead; ++c) out[h * kHead + c] = sum[c] * inverse;
  }
}

// Projects the attention rows with `wo` and adds them to the residual.
void addProjected(VexoPinyinDecoder* m, const VexoQuantMatrix& wo, int32_t n) {
  vexo_quant_matmul(&m->matmul, &wo, m->attention, m->normed, n);
  addInto(m->residual, m->normed, at(n, m->dim));
}

void feedForward(VexoPinyinDecoder* m, const void* norm, const VexoQuantMatrix& gateUp, const VexoQuantMatrix& down,
                 int32_t n) {
  const int32_t f = m->ffn_dim;
  normRows(m, norm, n, m->normed);
  vexo_quant_matmul(&m->matmul, &gateUp, m->normed, m->projection, n);
  for (int32_t i = 0; i < n; ++i) {
    const float* gate = m->projection + at(i, 2 * f);
    const float* up = gate + f;
    float* out = m->gated + at(i, f);
    // The exponentials first: without the calls in it, the second loop
    // vectorises, and each value is computed exactly as before.
    for (int32_t k = 0; k < f; ++k) out[k] = std::exp(-gate[k]);
    for (int32_t k = 0; k < f; ++k) out[k] = gate[k] / (1.0f + out[k]) * up[k];
  }
  vexo_quant_matmul(&m->matmul, &down, m->gated, m->normed, n);
  addInto(m->residual, m->normed, at(n, m->dim));
}

size_t cacheOffset(const VexoPinyinDecoder* m, int32_t slot, int32_t layer, int32_t position) {
  return ((static_cast<size_t>(slot) * m->decoder_layers + layer) * VEXO_P2H_MAX_TARGET + position) * m->kv_dim;
}

// The decoder layers over n rows; row i sits at positions[i] in cache slot
// slots[i] and attends to that slot's positions 0..positions[i]. The cancel
// poll, when given, runs before each layer.
bool decoderLayers(VexoPinyinDecoder* m, int32_t n, const int32_t* positions, const int32_t* slots,
                   const vexo::p2h::Cancel* cancel) {
  const int32_t c = m->dim, kv = m->kv_dim, width = c + 2 * kv;
  for (int32_t l = 0; l < m->decoder_layers; ++l) {
    if (cancel != nullptr && cancel->requested()) return false;
    const VexoP2hDecoderLayer& layer = m->decoder[l];
    normRows(m, layer.self_norm, n, m->normed);
    vexo_quant_matmul(&m->matmul, &layer.self_qkv, m->normed, m->projection, n);
    for (int32_t i = 0; i < n; ++i) {
      float* row = m->projection + at(i, width);
      rotateRow(m, row, positions[i]);
      const size_t slot = cacheOffset(m, slots[i], l, positions[i]);
      std::memcpy(m->self_keys + slot, row + c, sizeof(float) * kv);
      std::memcpy(m->self_values + slot, row + c + kv, sizeof(float) * kv);
    }
    for (int32_t i = 0; i < n; ++i) {
      const size_t base = cacheOffset(m, slots[i], l, 0);
      const KeyValues self{m->self_keys + base, m->self_values + base, static_cast<size_t>(kv), positions[i] + 1};
      attendRow(m, m->projection + at(i, width), self, m->attention + at(i, c));
    }
    addProjected(m, layer.self_o, n);

    normRows(m, layer.cross_norm, n, m->normed);
    vexo_quant_matmul(&m->matmul, &layer.cross_q, m->normed, m->projection, n);
    const size_t crossBase = at(l, VEXO_P2H_MAX_SOURCE) * kv;
    const KeyValues cross{m->cross_keys + crossBase, m->cross_values + crossBase, static_cast<size_t>(kv),
                          m->source_length};
    for (int32_t i = 0; i < n; ++i) attendRow(m, m->projection + at(i, c), cross, m->attention + at(i, c));
    addProjected(m, layer.cross_o, n);

    feedForward(m, layer.ffn_norm, layer.w_gate_up, layer.w_down, n);
  }
  return true;
}

void targetRow(const VexoPinyinDecoder* m, int32_t id, float* out) {
  const float scale = weightAt(m->target.scales, static_cast<size_t>(id));
  const int8_t* row = m->target.data + at(id, m->dim);
  for (int32_t j = 0; j < m->dim; ++j) out[j] = static_cast<float>(row[j]) * scale;
}

}  // namespace

namespace vexo::p2h {

bool encoderPass(VexoPinyinDecoder* m, const int32_t* ids, int32_t count, const Cancel& cancel) {
  m->source_length = 0;
  if (count < 1 || count > VEXO_P2H_MAX_SOURCE) return false;
  for (int32_t i = 0; i < count; ++i)
    if (ids[i] < 0 || ids[i] >= m->source_vocab) return false;
  const int32_t c = m->dim, kv = m->kv_dim, width = c + 2 * kv;
  for (int32_t i = 0; i < count; ++i)
    std::memcpy(m->residual + at(i, c), static_cast<const char*>(m->source_embedding) + 4 * at(ids[i], c),
                sizeof(float) * c);
  for (int32_t l = 0; l < m->encoder_layers; ++l) {
    if (cancel.requested()) return false;
    const VexoP2hEncoderLayer& layer = m->encoder[l];
    normRows(m, layer.attn_norm, count, m->normed);
    vexo_quant_matmul(&m->matmul, &layer.wqkv, m->normed, m->projection, count);
    for (int32_t i = 0; i < count; ++i) rotateRow(m, m->projection + at(i, width), i);
    const KeyValues all{m->projection + c, m->projection + c + kv, static_cast<size_t>(width), count};
    for (int32_t i = 0; i < count; ++i) attendRow(m, m->projection + at(i, width), all, m->attention + at(i, c));
    addProjected(m, layer.wo, count);
    feedForward(m, layer.ffn_norm, layer.w_gate_up, layer.w_down, count);
  }
  normRows(m, m->encoder_norm, count, m->encoder_out);
  for (int32_t l = 0; l < m->decoder_layers; ++l) {
    vexo_quant_matmul(&m->matmul, &m->decoder[l].cross_kv, m->encoder_out, m->projection, count);
    const size_t base = at(l, VEXO_P2H_MAX_SOURCE) * kv;
    for (int32_t i = 0; i < count; ++i) {
      const float* row = m->projection + at(i, 2 * kv);
      std::memcpy(m->cross_keys + base + at(i, kv), row, sizeof(float) * kv);
      std::memcpy(m->cross_values + base + at(i, kv), row + kv, sizeof(float) * kv);
    }
  }
  m->source_length = count;
  return true;
}

bool prefixPass(VexoPinyinDecoder* m, int32_t slot, const int32_t* ids, int32_t count, const Cancel& cancel) {
  if (m->source_length < 1 || slot < 0 || slot >= VEXO_P2H_SLOTS) return false;
  if (count < 1 || count > VEXO_P2H_MAX_TARGET) return false;
  for (int32_t i = 0; i < count; ++i)
    if (ids[i] < 0 || ids[i] >= m->target_vocab) return false;
  int32_t positions[VEXO_P2H_MAX_TARGET], slots[VEXO_P2H_MAX_TARGET];
  for (int32_t i = 0; i < count; ++i) {
    positions[i] = i;
    slots[i] = slot;
    targetRow(m, ids[i], m->residual + at(i, m->dim));
  }
  if (!decoderLayers(m, count, positions, slots, &cancel)) return false;
  decoderRmsNorm(m->residual + at(count - 1, m->dim), m->decoder_norm, m->dim, m->normed);
  return true;
}

bool decoderStep(VexoPinyinDecoder* m, int32_t rows, int32_t position, const int32_t* slots, const int32_t* parents,
                 const int32_t* ids) {
  if (m->source_length < 1 || rows < 1 || rows > VEXO_P2H_STEP_ROWS) return false;
  if (position < 0 || position >= VEXO_P2H_MAX_TARGET) return false;
  for (int32_t r = 0; r < rows; ++r)
    if (slots[r] < 0 || slots[r] >= VEXO_P2H_SLOTS || ids[r] < 0 || ids[r] >= m->target_vocab) return false;
  int32_t positions[VEXO_P2H_STEP_ROWS] = {};
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t parent = parents[r];
    if (parent >= 0 && parent < VEXO_P2H_SLOTS && position != 0 && parent != slots[r]) {
      const size_t span = at(position, m->kv_dim);
      for (int32_t l = 0; l < m->decoder_layers; ++l) {
        const size_t from = cacheOffset(m, parent, l, 0), to = cacheOffset(m, slots[r], l, 0);
        std::memmove(m->self_keys + to, m->self_keys + from, sizeof(float) * span);
        std::memmove(m->self_values + to, m->self_values + from, sizeof(float) * span);
      }
    }
    positions[r] = position;
    targetRow(m, ids[r], m->residual + at(r, m->dim));
  }
  decoderLayers(m, rows, positions, slots, nullptr);
  normRows(m, m->decoder_norm, rows, m->normed);
  return true;
}

float tokenLogit(const VexoPinyinDecoder* m, int32_t row, int32_t id) {
  const float* h = m->normed + at(row, m->dim);
  const int8_t* w = m->target.data + at(id, m->dim);
  // Eight independent sums: the order of additions is ours to choose, and
  // this one lets the compiler keep them in one vector register.
  float sums[8] = {};
  for (int32_t j = 0; j < m->dim; j += 8)
    for (int k = 0; k < 8; ++k) sums[k] += static_cast<float>(w[j + k]) * h[j + k];
  const float dot = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
  return dot * weightAt(m->target.scales, static_cast<size_t>(id)) +
         weightAt(m->output_bias, static_cast<size_t>(id));
}

void fullLogits(VexoPinyinDecoder* m, int32_t rows, bool logSoftmax) {
  const int32_t H = m->target_vocab;
  vexo_quant_matmul(&m->matmul, &m->target, m->normed, m->logits, rows);
  for (int32_t r = 0; r < rows; ++r) {
    float* logits = m->logits + at(r, H);
    for (int32_t t = 0; t < H; ++t) logits[t] += weightAt(m->output_bias, static_cast<size_t>(t));
    if (!logSoftmax) continue;
    float largest = logits[0];
    for (int32_t t = 1; t < H; ++t)
      if (logits[t] > largest) largest = logits[t];
    float sum = 0.0f;
    for (int32_t t = 0; t < H; ++t) sum += std::exp(logits[t] - largest);
    const float shift = largest + std::log(sum);
    for (int32_t t = 0; t < H; ++t) logits[t] -= shift;
  }
}

}  // namespace vexo::p2h

extern "C" int32_t vexo_p2h_step(VexoPinyinDecoder* decoder, int32_t slot, int32_t parent_slot, int32_t position,
                                 int32_t target_id, int32_t log_softmax, float* logits) {
  if (decoder == nullptr || logits == nullptr) return 0;
  if (!vexo::p2h::decoderStep(decoder, 1, position, &slot, &parent_slot, &target_id)) return 0;
  vexo::p2h::fullLogits(decoder, 1, log_softmax != 0);
  std::memcpy(logits, decoder->logits, sizeof(float) * static_cast<size_t>(decoder->target_vocab));
  return 1;
}
