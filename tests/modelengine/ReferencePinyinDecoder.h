// A plain double-precision forward pass of a loaded pinyin decoder over its
// dequantised weights: the whole source, then the whole target sequence with
// causal attention, no caches and no slots. The engine must agree with it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "pinyin/PinyinDecoder.h"
#include "ReferenceTeacher.h"  // dequantise, floatAt

namespace vexo::test {

class ReferencePinyinDecoder {
 public:
  using Row = std::vector<double>;

  explicit ReferencePinyinDecoder(const VexoPinyinDecoder& m) : m_(m) {
    target_ = dequantise(m.target);
    for (int32_t l = 0; l < m.encoder_layers; ++l) {
      const auto& e = m.encoder[l];
      encoder_.push_back({dequantise(e.wqkv), dequantise(e.wo), dequantise(e.w_gate_up), dequantise(e.w_down)});
    }
    for (int32_t l = 0; l < m.decoder_layers; ++l) {
      const auto& d = m.decoder[l];
      decoder_.push_back({dequantise(d.self_qkv), dequantise(d.self_o), dequantise(d.cross_q), dequantise(d.cross_kv),
                          dequantise(d.cross_o), dequantise(d.w_gate_up), dequantise(d.w_down)});
    }
  }

  // The raw logits (bias added) after every position of `target`, given the
  // source ids: row t scores the successor of target[t].
  std::vector<Row> logits(const std::vector<int32_t>& source, const std::vector<int32_t>& target) const {
    const size_t c = m_.dim, kv = m_.kv_dim, S = source.size(), T = target.size();
    // Encoder.
    std::vector<Row> x(S, Row(c));
    for (size_t s = 0; s < S; ++s)
      for (size_t j = 0; j < c; ++j) x[s][j] = floatAt(m_.source_embedding, source[s] * c + j);
    for (int32_t l = 0; l < m_.encoder_layers; ++l) {
      const auto& w = encoder_[l];
      std::vector<Row> qkv(S);
      for (size_t s = 0; s < S; ++s) {
        qkv[s] = multiply(w[0], norm(x[s], m_.encoder[l].attn_norm));
        rotateRow(qkv[s], s);
      }
      std::vector<Row> keys(S), values(S);
      for (size_t s = 0; s < S; ++s) {
        keys[s].assign(qkv[s].begin() + c, qkv[s].begin() + c + kv);
        values[s].assign(qkv[s].begin() + c + kv, qkv[s].end());
      }
      for (size_t s = 0; s < S; ++s) add(x[s], multiply(w[1], attend(qkv[s], keys, values, S)));
      for (size_t s = 0; s < S; ++s) feedForward(x[s], m_.encoder[l].ffn_norm, w[2], w[3]);
    }
    std::vector<Row> memory(S);
    for (size_t s = 0; s < S; ++s) memory[s] = norm(x[s], m_.encoder_norm);

    // Decoder.
    std::vector<Row> y(T, Row(c));
    for (size_t t = 0; t < T; ++t)
      for (size_t j = 0; j < c; ++j) y[t][j] = target_[target[t] * c + j];
    for (int32_t l = 0; l < m_.decoder_layers; ++l) {
      const auto& w = decoder_[l];
      const auto& layer = m_.decoder[l];
      std::vector<Row> qkv(T), keys(T), values(T);
      for (size_t t = 0; t < T; ++t) {
        qkv[t] = multiply(w[0], norm(y[t], layer.self_norm));
        rotateRow(qkv[t], t);
        keys[t].assign(qkv[t].begin() + c, qkv[t].begin() + c + kv);
        values[t].assign(qkv[t].begin() + c + kv, qkv[t].end());
      }
      for (size_t t = 0; t < T; ++t) add(y[t], multiply(w[1], attend(qkv[t], keys, values, t + 1)));
      std::vector<Row> crossKeys(S), crossValues(S);
      for (size_t s = 0; s < S; ++s) {
        const Row kvRow = multiply(w[3], memory[s]);
        crossKeys[s].assign(kvRow.begin(), kvRow.begin() + kv);
        crossValues[s].assign(kvRow.begin() + kv, kvRow.end());
      }
      for (size_t t = 0; t < T; ++t) {
        const Row q = multiply(w[2], norm(y[t], layer.cross_norm));
        add(y[t], multiply(w[4], attend(q, crossKeys, crossValues, S)));
      }
      for (size_t t = 0; t < T; ++t) feedForward(y[t], layer.ffn_norm, w[5], w[6]);
    }
    std::vector<Row> out(T);
    for (size_t t = 0; t < T; ++t) {
      out[t] = multiply(target_, norm(y[t], m_.decoder_norm));
      for (size_t id = 0; id < out[t].size(); ++id) out[t][id] += floatAt(m_.output_bias, id);
    }
    return out;
  }

  static Row logSoftmax(Row row) {
    const double largest = *std::max_element(row.begin(), row.end());
    double sum = 0;
    for (double v : row) sum += std::exp(v - largest);
    for (double& v : row) v -= largest + std::log(sum);
    return row;
  }

 private:
  Row norm(const Row& x, const void* weight) const {
    double squares = 0;
    for (double v : x) squares += v * v;
    const double r = 1 / std::sqrt(squares / x.size() + 1e-5);
    Row out(x.size());
    for (size_t j = 0; j < x.size(); ++j) out[j] = x[j] * r * floatAt(weight, j);
    return out;
  }
  static Row multiply(const std::vector<double>& w, const Row& x) {
    Row y(w.size() / x.size());
    for (size_t r = 0; r < y.size(); ++r)
      for (size_t c = 0; c < x.size(); ++c) y[r] += w[r * x.size() + c] * x[c];
    return y;
  }
  static void add(Row& x, const Row& y) {
    for (size_t j = 0; j < x.size(); ++j) x[j] += y[j];
  }
  void rotateRow(Row& row, size_t p) const {
    auto rotate = [&](double* head) {
      for (int i = 0; i < 32; ++i) {
        const double angle = p / std::pow(static_cast<double>(m_.theta), 2.0 * i / 64.0);
        const double a = head[i], b = head[i + 32];
        head[i] = a * std::cos(angle) - b * std::sin(angle);
        head[i + 32] = a * std::sin(angle) + b * std::cos(angle);
      }
    };
    for (int32_t h = 0; h < m_.heads; ++h) rotate(&row[h * 64]);
    for (int32_t g = 0; g < m_.kv_heads; ++g) rotate(&row[m_.dim + g * 64]);
  }
  // Every query head of `query` over the first `count` keys and values.
  Row attend(const Row& query, const std::vector<Row>& keys, const std::vector<Row>& values, size_t count) const {
    Row out(m_.dim);
    for (int32_t h = 0; h < m_.heads; ++h) {
      const size_t g = h / m_.group;
      std::vector<double> s(count);
      double largest = -INFINITY, total = 0;
      for (size_t u = 0; u < count; ++u) {
        double dot = 0;
        for (size_t c = 0; c < 64; ++c) dot += query[h * 64 + c] * keys[u][g * 64 + c];
        largest = std::max(largest, s[u] = dot / 8.0);
      }
      for (size_t u = 0; u < count; ++u) total += (s[u] = std::exp(s[u] - largest));
      for (size_t u = 0; u < count; ++u)
        for (size_t c = 0; c < 64; ++c) out[h * 64 + c] += s[u] / total * values[u][g * 64 + c];
    }
    return out;
  }
  void feedForward(Row& x, const void* normWeight, const std::vector<double>& gateUp,
                   const std::vector<double>& down) const {
    const size_t f = m_.ffn_dim;
    const Row both = multiply(gateUp, norm(x, normWeight));
    Row gated(f);
    for (size_t k = 0; k < f; ++k) gated[k] = both[k] / (1 + std::exp(-both[k])) * both[f + k];
    add(x, multiply(down, gated));
  }

  const VexoPinyinDecoder& m_;
  std::vector<double> target_;
  std::vector<std::vector<std::vector<double>>> encoder_, decoder_;
};

}  // namespace vexo::test
