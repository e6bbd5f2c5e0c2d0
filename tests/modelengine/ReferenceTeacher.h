// A plain double-precision teacher forward pass over the dequantised
// weights of a loaded current-format model: one whole sequence with causal
// attention, no caches, no prefix tree. The scorer must agree with it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "teacher/TeacherModel.h"

namespace vexo::test {

inline double halfToDouble(uint16_t h) {
  const int sign = (h >> 15) ? -1 : 1;
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 31) return mantissa ? NAN : sign * INFINITY;
  return sign * std::ldexp(1024 + mantissa, exponent - 25);
}

inline double floatAt(const void* base, size_t i) {
  float v;
  std::memcpy(&v, static_cast<const char*>(base) + 4 * i, 4);
  return v;
}

// rows x cols weights, row after row.
inline std::vector<double> dequantise(const VexoQuantMatrix& w) {
  std::vector<double> out(static_cast<size_t>(w.rows) * w.cols);
  for (int32_t r = 0; r < w.rows; ++r)
    for (int32_t c = 0; c < w.cols; ++c) {
      double v;
      if (w.data != nullptr) {
        v = floatAt(w.scales, r) * w.data[static_cast<size_t>(r) * w.cols + c];
      } else {
        const uint8_t* block = w.blocks + (static_cast<size_t>(r) * (w.cols / 32) + c / 32) * 18;
        uint16_t half;
        std::memcpy(&half, block, 2);
        const int i = c % 32;
        const int nibble = (i % 2 == 0) ? (block[2 + i / 2] & 0xf) : (block[2 + i / 2] >> 4);
        v = halfToDouble(half) * ((nibble ^ 8) - 8);
      }
      out[static_cast<size_t>(r) * w.cols + c] = v;
    }
  return out;
}

class ReferenceTeacher {
 public:
  explicit ReferenceTeacher(const VexoLmModel& m) : m_(m) {
    embedding_ = dequantise(m.embedding);
    for (int32_t l = 0; l < m.layers; ++l)
      layers_.push_back({dequantise(m.layer[l].wqkv), dequantise(m.layer[l].wo),
                         dequantise(m.layer[l].w_gate_up), dequantise(m.layer[l].w_down)});
  }

  // The token score of every sequence[k], k >= contextCount, after the
  // tokens before it.
  std::vector<double> tokenScores(const std::vector<int32_t>& sequence, size_t contextCount) const {
    const size_t T = sequence.size(), d = m_.dim, kv = m_.kv_dim, f = m_.ffn_dim;
    std::vector<std::vector<double>> x(T, std::vector<double>(d));
    for (size_t t = 0; t < T; ++t)
      for (size_t j = 0; j < d; ++j) x[t][j] = embedding_[sequence[t] * d + j];
    for (int32_t l = 0; l < m_.layers; ++l) {
      const Layer& w = layers_[l];
      std::vector<std::vector<double>> qkv(T);
      for (size_t t = 0; t < T; ++t) {
        qkv[t] = multiply(w.wqkv, norm(x[t], m_.layer[l].attn_norm), d);
        for (int32_t h = 0; h < m_.heads; ++h) rotate(&qkv[t][h * 64], t);
        for (int32_t g = 0; g < m_.kv_heads; ++g) rotate(&qkv[t][d + g * 64], t);
      }
      std::vector<std::vector<double>> attended(T, std::vector<double>(d));
      for (size_t t = 0; t < T; ++t)
        for (int32_t h = 0; h < m_.heads; ++h) {
          const size_t g = h / m_.group;
          std::vector<double> s(t + 1);
          double largest = -INFINITY;
          for (size_t u = 0; u <= t; ++u) {
            double dot = 0;
            for (size_t c = 0; c < 64; ++c) dot += qkv[t][h * 64 + c] * qkv[u][d + g * 64 + c];
            s[u] = dot / 8.0;
            largest = std::max(largest, s[u]);
          }
          double total = 0;
          for (size_t u = 0; u <= t; ++u) total += (s[u] = std::exp(s[u] - largest));
          for (size_t u = 0; u <= t; ++u)
            for (size_t c = 0; c < 64; ++c)
              attended[t][h * 64 + c] += s[u] / total * qkv[u][d + kv + g * 64 + c];
        }
      for (size_t t = 0; t < T; ++t) {
        add(x[t], multiply(w.wo, attended[t], d));
        const auto gateUp = multiply(w.wGateUp, norm(x[t], m_.layer[l].ffn_norm), d);
        std::vector<double> gated(f);
        for (size_t j = 0; j < f; ++j) gated[j] = gateUp[f + j] * gateUp[j] / (1 + std::exp(-gateUp[j]));
        add(x[t], multiply(w.wDown, gated, f));
      }
    }
    std::vector<double> scores;
    for (size_t t = contextCount; t < T; ++t) {
      const auto state = norm(x[t - 1], m_.final_norm);
      double dot = floatAt(m_.output_bias, sequence[t]);
      for (size_t j = 0; j < d; ++j) dot += state[j] * embedding_[sequence[t] * d + j];
      scores.push_back(dot);
    }
    return scores;
  }

 private:
  struct Layer {
    std::vector<double> wqkv, wo, wGateUp, wDown;
  };

  std::vector<double> norm(const std::vector<double>& x, const void* weight) const {
    double squares = 0;
    for (double v : x) squares += v * v;
    const double r = 1 / std::sqrt(squares / x.size() + 1e-5);
    std::vector<double> out(x.size());
    for (size_t j = 0; j < x.size(); ++j) out[j] = x[j] * r * floatAt(weight, j);
    return out;
  }
  static std::vector<double> multiply(const std::vector<double>& w, const std::vector<double>& x, size_t cols) {
    std::vector<double> y(w.size() / cols);
    for (size_t r = 0; r < y.size(); ++r)
      for (size_t c = 0; c < cols; ++c) y[r] += w[r * cols + c] * x[c];
    return y;
  }
  static void add(std::vector<double>& x, const std::vector<double>& y) {
    for (size_t j = 0; j < x.size(); ++j) x[j] += y[j];
  }
  void rotate(double* head, size_t p) const {
    for (int i = 0; i < 32; ++i) {
      const double angle = p / std::pow(static_cast<double>(m_.rope_base), 2.0 * i / 64.0);
      const double a = head[i], b = head[i + 32];
      head[i] = a * std::cos(angle) - b * std::sin(angle);
      head[i + 32] = a * std::sin(angle) + b * std::cos(angle);
    }
  }

  const VexoLmModel& m_;
  std::vector<double> embedding_;
  std::vector<Layer> layers_;
};

// The legacy format in double precision. Its 8-bit multiply rounds the
// activations of one pass to 255 steps of their common range; with
// `passSplit` set, the reference rounds the same way, taking rows before the
// split (the context) and rows after it (one candidate) as separate passes.
class ReferenceLegacyTeacher {
 public:
  explicit ReferenceLegacyTeacher(const VexoLmLegacyModel& m) : m_(m) {}

  std::vector<double> tokenScores(const std::vector<int32_t>& sequence, size_t contextCount,
                                  bool passSplit = false) const {
    const size_t T = sequence.size(), d = VEXO_LM61_DIM;
    auto linearAll = [&](const VexoLegacyMatrix& w, std::vector<std::vector<double>> in) {
      if (passSplit && w.half_scales == nullptr) {
        roundActivations(in, 0, contextCount, contextCount);
        // The last token has no row in the candidate pass.
        roundActivations(in, contextCount, T - 1, T);
      }
      std::vector<std::vector<double>> out;
      for (const auto& row : in) out.push_back(linear(w, row));
      return out;
    };
    std::vector<std::vector<double>> x(T, std::vector<double>(d));
    for (size_t t = 0; t < T; ++t)
      for (size_t j = 0; j < d; ++j)
        x[t][j] = token(sequence[t], j) + floatAt(m_.input_bias, j) +
                  (m_.position_embedding[t * d + j] - double{m_.position_zero}) * m_.position_scale;
    for (const VexoLmLegacyLayer& layer : m_.layer) {
      std::vector<std::vector<double>> normed(T), attended(T, std::vector<double>(d));
      for (size_t t = 0; t < T; ++t) normed[t] = norm(x[t], layer.norm1_gain, layer.norm1_bias);
      const auto qkv = linearAll(layer.qkv, normed);
      for (size_t t = 0; t < T; ++t)
        for (size_t h = 0; h < 4; ++h) {
          std::vector<double> s(t + 1);
          double largest = -INFINITY, total = 0;
          for (size_t u = 0; u <= t; ++u) {
            double dot = 0;
            for (size_t c = 0; c < 64; ++c) dot += qkv[t][h * 64 + c] * qkv[u][d + h * 64 + c];
            largest = std::max(largest, s[u] = dot * 0.125);
          }
          for (size_t u = 0; u <= t; ++u) total += (s[u] = std::exp(s[u] - largest));
          for (size_t u = 0; u <= t; ++u)
            for (size_t c = 0; c < 64; ++c) attended[t][h * 64 + c] += s[u] / total * qkv[u][2 * d + h * 64 + c];
        }
      const auto out = linearAll(layer.attn_out, attended);
      for (size_t t = 0; t < T; ++t) {
        for (size_t j = 0; j < d; ++j) x[t][j] += out[t][j];
        normed[t] = norm(x[t], layer.norm2_gain, layer.norm2_bias);
      }
      auto up = linearAll(layer.ffn_up, normed);
      for (auto& row : up)
        for (double& u : row) u = 0.5 * u * (1 + std::tanh(0.7978845608 * (u + 0.044715 * u * u * u)));
      const auto down = linearAll(layer.ffn_down, up);
      for (size_t t = 0; t < T; ++t)
        for (size_t j = 0; j < d; ++j) x[t][j] += down[t][j];
    }
    std::vector<double> scores;
    for (size_t t = contextCount; t < T; ++t) {
      const auto state = norm(x[t - 1], m_.final_gain, m_.final_bias);
      double dot = 0;
      for (size_t j = 0; j < d; ++j) dot += state[j] * token(sequence[t], j);
      scores.push_back(dot);
    }
    return scores;
  }

 private:
  double token(int32_t id, size_t j) const {
    return (m_.token_embedding[static_cast<size_t>(id) * VEXO_LM61_DIM + j] - double{m_.token_zero}) * m_.token_scale;
  }
  static std::vector<double> norm(const std::vector<double>& x, const void* gain, const void* bias) {
    double mean = 0, variance = 0;
    for (double v : x) mean += v / x.size();
    for (double v : x) variance += (v - mean) * (v - mean) / x.size();
    std::vector<double> out(x.size());
    for (size_t j = 0; j < x.size(); ++j)
      out[j] = floatAt(bias, j) + (x[j] - mean) / std::sqrt(variance + 1e-5) * floatAt(gain, j);
    return out;
  }
  // Rounds rows [begin, rangeEnd) and the rows up to `end` to 255 steps of
  // the range of rows [begin, rangeEnd), zero included.
  static void roundActivations(std::vector<std::vector<double>>& rows, size_t begin, size_t rangeEnd, size_t end) {
    if (begin >= rangeEnd) return;
    double lo = 0, hi = 0;
    for (size_t t = begin; t < rangeEnd; ++t)
      for (double v : rows[t]) lo = std::min(lo, v), hi = std::max(hi, v);
    const float s = static_cast<float>((hi - lo) / 255.0);
    if (s == 0.0f) return;
    const double z = std::nearbyint(-lo / s);
    for (size_t t = begin; t < end; ++t)
      for (double& v : rows[t]) v = s * std::clamp(std::nearbyint(v / s), -z, 255.0 - z);
  }
  static std::vector<double> linear(const VexoLegacyMatrix& w, const std::vector<double>& x) {
    std::vector<double> y(w.rows);
    for (size_t r = 0; r < w.rows; ++r) {
      double sum = floatAt(w.bias, r);
      for (size_t c = 0; c < w.cols; ++c) {
        const size_t i = r * w.cols + c;
        double weight;
        if (w.half_scales == nullptr) {
          weight = (w.data[i] - double{w.zero}) * w.scale;
        } else {
          uint16_t half;
          std::memcpy(&half, static_cast<const uint8_t*>(w.half_scales) + 2 * (i / 32), 2);
          const uint8_t byte = w.data[i / 2];
          weight = ((i % 2 == 0 ? byte & 0xf : byte >> 4) - 8) * halfToDouble(half);
        }
        sum += weight * x[c];
      }
      y[r] = sum;
    }
    return y;
  }

  const VexoLmLegacyModel& m_;
};

}  // namespace vexo::test
