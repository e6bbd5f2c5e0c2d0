// Teacher scoring, current format: RMSNorm, rotary positions, a gated
// feed-forward layer, every projection through the quantised multiply.
#include <cmath>
#include <cstring>

#include "teacher/TeacherScoring.h"

using namespace vexo::teacher;

namespace {

constexpr float kNormEpsilon = 0.00001f;

float loadFloat(const void* base, int32_t i) {
  float v;
  std::memcpy(&v, static_cast<const char*>(base) + 4 * static_cast<size_t>(i), 4);
  return v;
}

void rmsNorm(const float* x, const void* weight, int32_t d, float* out) {
  float squares = 0.0f;
  for (int32_t j = 0; j < d; ++j) squares += x[j] * x[j];
  const float r = 1.0f / std::sqrt(squares / static_cast<float>(d) + kNormEpsilon);
  for (int32_t j = 0; j < d; ++j) out[j] = x[j] * r * loadFloat(weight, j);
}

void rotate(const VexoLmModel* m, float* head, int32_t p) {
  for (int32_t i = 0; i < VEXO_LM_ROPE_PAIRS; ++i) {
    const float a = head[i], b = head[i + VEXO_LM_ROPE_PAIRS];
    const float c = m->rope_cos[p][i], s = m->rope_sin[p][i];
    head[i] = a * c - b * s;
    head[i + VEXO_LM_ROPE_PAIRS] = a * s + b * c;
  }
}

void addInto(float* residual, const float* add, size_t count) {
  for (size_t j = 0; j < count; ++j) residual[j] += add[j];
}

// Runs the layers over the pass; the residual stream then holds the final
// (not yet normalised) states. False when cancelled.
bool forward(VexoLmModel* m, const Pass& pass, const Cancel& cancel) {
  const int32_t d = m->dim, kv = m->kv_dim, f = m->ffn_dim, n = pass.n, width = d + 2 * kv;
  const size_t rowsD = static_cast<size_t>(n) * d;
  for (int32_t i = 0; i < n; ++i) {
    const float scale = loadFloat(m->embedding.scales, pass.tokens[i]);
    const int8_t* row = m->embedding.data + static_cast<size_t>(pass.tokens[i]) * d;
    for (int32_t j = 0; j < d; ++j) m->residual[static_cast<size_t>(i) * d + j] = scale * row[j];
  }
  for (int32_t l = 0; l < m->layers; ++l) {
    if (cancel.requested()) return false;
    const VexoLmLayer& layer = m->layer[l];
    for (int32_t i = 0; i < n; ++i)
      rmsNorm(m->residual + static_cast<size_t>(i) * d, layer.attn_norm, d, m->normed + static_cast<size_t>(i) * d);
    vexo_quant_matmul(&m->matmul, &layer.wqkv, m->normed, m->projection, n);
    for (int32_t i = 0; i < n; ++i) {
      float* row = m->projection + static_cast<size_t>(i) * width;
      for (int32_t h = 0; h < m->heads; ++h) rotate(m, row + h * VEXO_LM_HEAD_DIM, pass.positions[i]);
      for (int32_t g = 0; g < m->kv_heads; ++g) rotate(m, row + d + g * VEXO_LM_HEAD_DIM, pass.positions[i]);
      if (pass.storeKeys != nullptr) {
        const size_t slot = (static_cast<size_t>(l) * pass.storeStride + i) * kv;
        std::memcpy(pass.storeKeys + slot, row + d, sizeof(float) * kv);
        std::memcpy(pass.storeValues + slot, row + d + kv, sizeof(float) * kv);
      }
    }
    const AttentionShape shape{m->heads, m->group, width, d, d + kv, kv,
                               1.0f / std::sqrt(static_cast<float>(VEXO_LM_HEAD_DIM))};
    // The normalised stream is free once the projection has been made.
    attend(shape, pass, l, m->projection, m->normed, d);
    vexo_quant_matmul(&m->matmul, &layer.wo, m->normed, m->projection2, n);
    addInto(m->residual, m->projection2, rowsD);
    for (int32_t i = 0; i < n; ++i)
      rmsNorm(m->residual + static_cast<size_t>(i) * d, layer.ffn_norm, d, m->normed + static_cast<size_t>(i) * d);
    vexo_quant_matmul(&m->matmul, &layer.w_gate_up, m->normed, m->projection, n);
    for (int32_t i = 0; i < n; ++i) {
      const float* gate = m->projection + static_cast<size_t>(i) * 2 * f;
      const float* up = gate + f;
      float* out = m->gated + static_cast<size_t>(i) * f;
      for (int32_t j = 0; j < f; ++j) out[j] = up[j] * gate[j] / (1.0f + std::exp(-gate[j]));
    }
    vexo_quant_matmul(&m->matmul, &layer.w_down, m->gated, m->projection2, n);
    addInto(m->residual, m->projection2, rowsD);
  }
  return true;
}

// The context's normalised final state and key/value store, from a cache
// when it holds exactly this context. False on a bad id or cancellation; a
// cache being rebuilt stays empty then.
bool contextPass(VexoLmModel* m, const int32_t* context, int32_t count, const Cancel& cancel,
                 ContextState* out) {
  for (int32_t i = 0; i < count; ++i)
    if (context[i] < 0 || context[i] >= m->vocab) return false;
  int32_t positions[VEXO_LM_CACHE_TOKENS], parents[VEXO_LM_CACHE_TOKENS];
  for (int32_t i = 0; i < count; ++i) {
    positions[i] = i;
    parents[i] = i - 1;
  }
  if (count == 1) {
    if (!(m->one_valid && m->one_token == context[0])) {
      m->one_valid = 0;
      Pass pass{context, positions, parents, 1};
      pass.storeKeys = m->one_keys;
      pass.storeValues = m->one_values;
      pass.storeStride = 1;
      if (!forward(m, pass, cancel)) return false;
      rmsNorm(m->residual, m->final_norm, m->dim, m->one_final);
      m->one_token = context[0];
      m->one_valid = 1;
    }
    *out = {m->one_final, m->one_keys, m->one_values, 1};
    return true;
  }
  const bool hit = m->multi_count == count &&
                   std::memcmp(m->multi_tokens, context, sizeof(int32_t) * static_cast<size_t>(count)) == 0;
  if (!hit) {
    m->multi_count = 0;
    Pass pass{context, positions, parents, count};
    pass.storeKeys = m->multi_keys;
    pass.storeValues = m->multi_values;
    pass.storeStride = VEXO_LM_CACHE_TOKENS;
    if (!forward(m, pass, cancel)) return false;
    rmsNorm(m->residual + static_cast<size_t>(count - 1) * m->dim, m->final_norm, m->dim, m->multi_final);
    std::memcpy(m->multi_tokens, context, sizeof(int32_t) * static_cast<size_t>(count));
    m->multi_count = count;
  }
  *out = {m->multi_final, m->multi_keys, m->multi_values, VEXO_LM_CACHE_TOKENS};
  return true;
}

float tokenScore(const VexoLmModel* m, const float* state, int32_t token) {
  const int8_t* row = m->embedding.data + static_cast<size_t>(token) * m->dim;
  float dot = 0.0f;
  for (int32_t j = 0; j < m->dim; ++j) dot += state[j] * static_cast<float>(row[j]);
  return dot * loadFloat(m->embedding.scales, token) + loadFloat(m->output_bias, token);
}

}  // namespace

namespace vexo::teacher {

bool scoreTokens(VexoLmModel* m, const Batch& b, const Cancel& cancel, float* tokenScores) {
  ContextState ctx{};
  if (!contextPass(m, b.context, b.contextCount, cancel, &ctx)) return false;
  PrefixTree tree;
  if (!buildPrefixTree(b, m->vocab, &tree)) return false;
  if (tree.nodes > 0) {
    Pass pass{tree.token, tree.position, tree.parent, tree.nodes};
    pass.earlierKeys = ctx.keys;
    pass.earlierValues = ctx.values;
    pass.earlierCount = b.contextCount;
    pass.earlierStride = ctx.stride;
    if (!forward(m, pass, cancel)) return false;
    for (int32_t j = 0; j < tree.nodes; ++j)
      rmsNorm(m->residual + static_cast<size_t>(j) * m->dim, m->final_norm, m->dim,
              m->normed + static_cast<size_t>(j) * m->dim);
  }
  if (cancel.requested()) return false;

  for (int32_t i = 0; i < b.candidateCount; ++i) {
    const int32_t* ids = b.candidates + static_cast<size_t>(i) * b.stride;
    for (int32_t k = 0; k < b.lengths[i]; ++k) {
      const int32_t pred = tree.predecessor[i * b.stride + k];
      const float* state = pred < 0 ? ctx.final : m->normed + static_cast<size_t>(pred) * m->dim;
      tokenScores[i * b.stride + k] = tokenScore(m, state, ids[k]);
    }
  }
  return true;
}

}  // namespace vexo::teacher
