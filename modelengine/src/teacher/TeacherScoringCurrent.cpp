// Teacher scoring, current format: RMSNorm, rotary positions, a gated
// feed-forward layer, every projection through the quantised multiply.
#include <cmath>
#include <cstring>

#include "ModelVectors.h"
#include "RotaryTables.h"
#include "teacher/TeacherScoring.h"

using namespace vexo::teacher;
using vexo::modelengine::addInto;
using vexo::modelengine::kNormEpsilon;
using vexo::modelengine::rotateFusedRow;
using vexo::modelengine::weightAt;

namespace {

void teacherRmsNorm(const float* x, const void* weight, int32_t d, float* out) {
  float squares = 0.0f;
  for (int32_t j = 0; j < d; ++j) squares += x[j] * x[j];
  const float r = 1.0f / std::sqrt(squares / static_cast<float>(d) + kNormEpsilon);
  for (int32_t j = 0; j < d; ++j) out[j] = x[j] * r * weightAt(weight, j);
}

// The current format's side of the scoring road (TeacherScoring.h).
struct CurrentFormat {
  VexoLmModel* model;
  int32_t vocab() const { return model->vocab; }
  int32_t dim() const { return model->dim; }
  bool forward(const Pass& pass, const Cancel& cancel) const;
  void finalNorm(const float* x, float* out) const { teacherRmsNorm(x, model->final_norm, model->dim, out); }
  float tokenScore(const float* state, int32_t token) const {
    const int8_t* row = model->embedding.data + static_cast<size_t>(token) * model->dim;
    float dot = 0.0f;
    for (int32_t j = 0; j < model->dim; ++j) dot += state[j] * static_cast<float>(row[j]);
    return dot * weightAt(model->embedding.scales, token) + weightAt(model->output_bias, token);
  }
};

bool CurrentFormat::forward(const Pass& pass, const Cancel& cancel) const {
  VexoLmModel* m = model;
  const int32_t d = m->dim, kv = m->kv_dim, f = m->ffn_dim, n = pass.n, width = d + 2 * kv;
  const size_t rowsD = static_cast<size_t>(n) * d;
  for (int32_t i = 0; i < n; ++i) {
    const float scale = weightAt(m->embedding.scales, pass.tokens[i]);
    const int8_t* row = m->embedding.data + static_cast<size_t>(pass.tokens[i]) * d;
    for (int32_t j = 0; j < d; ++j) m->residual[static_cast<size_t>(i) * d + j] = scale * row[j];
  }
  for (int32_t l = 0; l < m->layers; ++l) {
    if (cancel.requested()) return false;
    const VexoLmLayer& layer = m->layer[l];
    for (int32_t i = 0; i < n; ++i)
      teacherRmsNorm(m->residual + static_cast<size_t>(i) * d, layer.attn_norm, d,
                     m->normed + static_cast<size_t>(i) * d);
    vexo_quant_matmul(&m->matmul, &layer.wqkv, m->normed, m->projection, n);
    for (int32_t i = 0; i < n; ++i) {
      float* row = m->projection + static_cast<size_t>(i) * width;
      const int32_t p = pass.positions[i];
      rotateFusedRow(row, m->heads, m->kv_heads, d, m->rope_cos[p], m->rope_sin[p]);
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
      teacherRmsNorm(m->residual + static_cast<size_t>(i) * d, layer.ffn_norm, d,
                     m->normed + static_cast<size_t>(i) * d);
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

}  // namespace

namespace vexo::teacher {

bool scoreTokens(VexoLmModel* m, const Batch& b, const Cancel& cancel, float* tokenScores) {
  return scoreWith(CurrentFormat{m}, b, cancel, tokenScores);
}

}  // namespace vexo::teacher
