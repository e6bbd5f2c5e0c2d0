// Quantised matrices built in memory the way a model file stores them, and
// a double-precision reference multiply, for the model engine's tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "vexo_modelengine.h"

namespace vexo::test {

// One matrix in file layout, one byte into its buffer so that every value
// is unaligned, plus its exact weights as doubles.
struct QuantTestMatrix {
  std::vector<uint8_t> bytes;
  std::vector<double> weights;  // rows x cols
  VexoQuantMatrix view{};
  int32_t rows = 0, cols = 0, bits = 8;

  QuantTestMatrix(int32_t rows_, int32_t cols_, int32_t bits_, uint32_t seed) : rows(rows_), cols(cols_), bits(bits_) {
    std::mt19937 rng(seed);
    weights.resize(static_cast<size_t>(rows) * cols);
    bytes.push_back(0xa5);
    if (bits == 8) {
      std::uniform_real_distribution<float> scale(0.001f, 0.05f);
      std::uniform_int_distribution<int> q(-128, 127);
      std::vector<float> scales(rows);
      for (auto& s : scales) {
        s = scale(rng);
        append(&s, 4);
      }
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < cols; ++c) {
          int8_t v = static_cast<int8_t>(q(rng));
          bytes.push_back(static_cast<uint8_t>(v));
          weights[static_cast<size_t>(r) * cols + c] = static_cast<double>(scales[r]) * v;
        }
    } else {
      std::uniform_int_distribution<int> mantissa(0, 1023), exponent(9, 13), nibble(0, 15);
      for (int32_t r = 0; r < rows; ++r)
        for (int32_t b = 0; b < cols / 32; ++b) {
          // A normal half: (1 + m / 1024) x 2^(e - 15).
          int m = mantissa(rng), e = exponent(rng);
          uint16_t half = static_cast<uint16_t>((e << 10) | m);
          double scale = std::ldexp(1.0 + m / 1024.0, e - 15);
          append(&half, 2);
          for (int k = 0; k < 16; ++k) {
            int lo = nibble(rng), hi = nibble(rng);
            bytes.push_back(static_cast<uint8_t>(lo | (hi << 4)));
            weights[static_cast<size_t>(r) * cols + b * 32 + 2 * k] = scale * (lo >= 8 ? lo - 16 : lo);
            weights[static_cast<size_t>(r) * cols + b * 32 + 2 * k + 1] = scale * (hi >= 8 ? hi - 16 : hi);
          }
        }
    }
    const uint8_t* cursor = bytes.data() + 1;
    ok = vexo_quant_matrix_read(&cursor, bytes.data() + bytes.size(), rows, cols, bits, &view) == 1 &&
         cursor == bytes.data() + bytes.size();
  }
  bool ok = false;

  double weight(int32_t r, int32_t c) const { return weights[static_cast<size_t>(r) * cols + c]; }

 private:
  void append(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
};

inline std::vector<float> randomActivations(int32_t n, int32_t cols, uint32_t seed, float magnitude = 3.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> value(0.0f, magnitude);
  std::vector<float> x(static_cast<size_t>(n) * cols);
  for (auto& v : x) v = value(rng);
  return x;
}

// Whether y (n x rows) matches the exact product within `bound(i, r)`:
// the activation quantisation error (integer paths only) plus single
// precision rounding.
struct Reference {
  const QuantTestMatrix& m;
  const std::vector<float>& x;
  int32_t n;

  double exact(int32_t i, int32_t r) const {
    double s = 0;
    for (int32_t c = 0; c < m.cols; ++c) s += m.weight(r, c) * x[static_cast<size_t>(i) * m.cols + c];
    return s;
  }

  double bound(int32_t i, int32_t r, bool quantised) const {
    double absWeights = 0, absProducts = 0, maxAbs = 0;
    for (int32_t c = 0; c < m.cols; ++c) maxAbs = std::fmax(maxAbs, std::fabs(x[static_cast<size_t>(i) * m.cols + c]));
    for (int32_t c = 0; c < m.cols; ++c) {
      absWeights += std::fabs(m.weight(r, c));
      absProducts += std::fabs(m.weight(r, c) * x[static_cast<size_t>(i) * m.cols + c]);
    }
    double s = maxAbs / 127.0;
    // Half a step of the last plane, plus x / s rounding at half an ulp of
    // values up to 127 (2^-18) before the planes split it.
    double perActivation = s * (0.5 / (254.0 * 254.0) + std::ldexp(1.0, -18) + 1e-7);
    double quantisation = quantised ? absWeights * perActivation : 0.0;
    return quantisation + 2e-6 * absProducts + 1e-30;
  }
};

}  // namespace vexo::test
