// Teacher scoring, legacy format: LayerNorm, learned positions, a GELU
// feed-forward layer and its own weight multiply (whole-matrix
// dequantisation, then one BLAS product).
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ModelVectors.h"
#include "matmul/Kernels.h"
#include "teacher/TeacherScoring.h"

using namespace vexo::teacher;
using vexo::modelengine::kNormEpsilon;

namespace {

constexpr int32_t kDim = VEXO_LM61_DIM;
constexpr int32_t kFfn = VEXO_LM61_FFN;

float floatAt(const void* base, int32_t i) {
  return vexo::modelengine::loadFloat(static_cast<const char*>(base) + 4 * static_cast<size_t>(i));
}

void layerNorm(const float* x, const void* gain, const void* bias, float* out) {
  float sum = 0.0f, squares = 0.0f;
  for (int32_t j = 0; j < kDim; ++j) {
    sum += x[j];
    squares += x[j] * x[j];
  }
  const float mean = sum / kDim;
  const float variance = std::max(squares / kDim - mean * mean, 0.0f);
  const float r = 1.0f / std::sqrt(variance + kNormEpsilon);
  for (int32_t j = 0; j < kDim; ++j) out[j] = floatAt(bias, j) + (x[j] - mean) * r * floatAt(gain, j);
}

// y (n rows of w.rows) = x (n rows of w.cols) times the weights, plus bias.
// 8-bit weights quantise the activations in place to the weights' unsigned
// grid, so x is overwritten.
void legacyLinear(VexoLmLegacyModel* m, const VexoLegacyMatrix& w, float* x, int32_t n, float* y) {
  const int32_t rows = static_cast<int32_t>(w.rows), cols = static_cast<int32_t>(w.cols);
  const size_t count = static_cast<size_t>(rows) * cols;
  float alpha = 1.0f;
  if (w.half_scales == nullptr) {
    for (size_t i = 0; i < count; ++i) m->dequant[i] = static_cast<float>(w.data[i]) - w.zero;
    const size_t inputs = static_cast<size_t>(n) * cols;
    float lo = 0.0f, hi = 0.0f;
    for (size_t i = 0; i < inputs; ++i) {
      lo = std::min(lo, x[i]);
      hi = std::max(hi, x[i]);
    }
    const float s = (hi - lo) / 255.0f;
    if (s == 0.0f) {
      alpha = w.scale;
    } else {
      const float z = std::nearbyint(-lo / s);
      const float inverse = 1.0f / s;
      for (size_t i = 0; i < inputs; ++i) x[i] = std::clamp(std::nearbyint(x[i] * inverse), -z, 255.0f - z);
      alpha = s * w.scale;
    }
  } else {
    const auto* scales = static_cast<const uint8_t*>(w.half_scales);
    for (size_t g = 0; g < count / 32; ++g) {
      const float scale = vexo::modelengine::halfToFloat(scales + 2 * g);
      for (size_t i = 0; i < 16; ++i) {
        const uint8_t byte = w.data[g * 16 + i];
        m->dequant[g * 32 + 2 * i] = static_cast<float>((byte & 0xf) - 8) * scale;
        m->dequant[g * 32 + 2 * i + 1] = static_cast<float>((byte >> 4) - 8) * scale;
      }
    }
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, rows, cols, alpha, x, cols, m->dequant, cols, 0.0f, y,
              rows);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t r = 0; r < rows; ++r) y[static_cast<size_t>(i) * rows + r] += floatAt(w.bias, r);
}

float embedded(const uint8_t* table, float zero, float scale, int32_t row, int32_t j) {
  return (static_cast<float>(table[static_cast<size_t>(row) * kDim + j]) - zero) * scale;
}

// The legacy format's side of the scoring road (TeacherScoring.h).
struct LegacyFormat {
  VexoLmLegacyModel* model;
  int32_t vocab() const { return VEXO_LM61_VOCAB; }
  int32_t dim() const { return kDim; }
  bool forward(const Pass& pass, const Cancel& cancel) const;
  void finalNorm(const float* x, float* out) const { layerNorm(x, model->final_gain, model->final_bias, out); }
  float tokenScore(const float* state, int32_t token) const {
    float dot = 0.0f;
    for (int32_t j = 0; j < kDim; ++j)
      dot += state[j] * embedded(model->token_embedding, model->token_zero, model->token_scale, token, j);
    return dot;
  }
};

bool LegacyFormat::forward(const Pass& pass, const Cancel& cancel) const {
  VexoLmLegacyModel* m = model;
  const int32_t n = pass.n;
  const size_t rowsD = static_cast<size_t>(n) * kDim;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < kDim; ++j)
      m->residual[static_cast<size_t>(i) * kDim + j] =
          embedded(m->token_embedding, m->token_zero, m->token_scale, pass.tokens[i], j) + floatAt(m->input_bias, j) +
          embedded(m->position_embedding, m->position_zero, m->position_scale, pass.positions[i], j);
  const AttentionShape shape{4, 1, 3 * kDim, kDim, 2 * kDim, kDim, 0.125f};
  for (int32_t l = 0; l < VEXO_LM61_LAYERS; ++l) {
    if (cancel.requested()) return false;
    const VexoLmLegacyLayer& layer = m->layer[l];
    for (size_t i = 0; i < static_cast<size_t>(n); ++i)
      layerNorm(m->residual + i * kDim, layer.norm1_gain, layer.norm1_bias, m->normed + i * kDim);
    legacyLinear(m, layer.qkv, m->normed, n, m->projection);
    if (pass.storeKeys != nullptr)
      for (int32_t i = 0; i < n; ++i) {
        const size_t slot = (static_cast<size_t>(l) * pass.storeStride + i) * kDim;
        const float* row = m->projection + static_cast<size_t>(i) * 3 * kDim;
        std::memcpy(pass.storeKeys + slot, row + kDim, sizeof(float) * kDim);
        std::memcpy(pass.storeValues + slot, row + 2 * kDim, sizeof(float) * kDim);
      }
    attend(shape, pass, l, m->projection, m->normed, kDim);
    legacyLinear(m, layer.attn_out, m->normed, n, m->projection2);
    for (size_t j = 0; j < rowsD; ++j) m->residual[j] += m->projection2[j];
    for (size_t i = 0; i < static_cast<size_t>(n); ++i)
      layerNorm(m->residual + i * kDim, layer.norm2_gain, layer.norm2_bias, m->normed + i * kDim);
    legacyLinear(m, layer.ffn_up, m->normed, n, m->projection);
    for (size_t j = 0; j < static_cast<size_t>(n) * kFfn; ++j) {
      const float u = m->projection[j];
      m->projection[j] = u * 0.5f * (1.0f + std::tanh(0.7978846f * (u + 0.044715f * u * u * u)));
    }
    legacyLinear(m, layer.ffn_down, m->projection, n, m->projection2);
    for (size_t j = 0; j < rowsD; ++j) m->residual[j] += m->projection2[j];
  }
  return true;
}

}  // namespace

namespace vexo::teacher {

bool scoreTokensLegacy(VexoLmLegacyModel* m, const Batch& b, const Cancel& cancel, float* tokenScores) {
  return scoreWith(LegacyFormat{m}, b, cancel, tokenScores);
}

}  // namespace vexo::teacher
