// Model files built in memory for tests and benchmarks.
#include "ModelWriter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vexo::modelwriter {

static_assert(std::endian::native == std::endian::little, "values are written in host order");

void appendF32(Bytes& out, float v) { appendU32(out, std::bit_cast<uint32_t>(v)); }

void appendUniform(Bytes& out, size_t count, std::mt19937& rng, float low, float high) {
  std::uniform_real_distribution<float> dist(low, high);
  for (size_t i = 0; i < count; ++i) appendF32(out, dist(rng));
}

uint16_t toHalf(float v) {
  const uint32_t f = std::bit_cast<uint32_t>(v);
  const uint16_t sign = static_cast<uint16_t>((f >> 16) & 0x8000u);
  const float a = std::fabs(v);
  if (std::isnan(v)) return sign | 0x7e00u;
  if (a >= 65520.0f) return sign | 0x7c00u;
  if (a < 6.103515625e-05f) {  // subnormal half: a multiple of 2^-24
    return sign | static_cast<uint16_t>(std::nearbyint(a * 16777216.0f));
  }
  int exponent;
  float mantissa = std::frexp(a, &exponent);  // a = mantissa x 2^exponent, mantissa in [0.5, 1)
  uint32_t m = static_cast<uint32_t>(std::nearbyint((mantissa * 2.0f - 1.0f) * 1024.0f));
  uint32_t e = static_cast<uint32_t>(exponent - 1 + 15);
  if (m == 1024) {
    m = 0;
    ++e;
  }
  return sign | static_cast<uint16_t>((e << 10) | m);
}

void appendF16(Bytes& out, float v) {
  const uint16_t h = toHalf(v);
  out.push_back(static_cast<uint8_t>(h & 0xff));
  out.push_back(static_cast<uint8_t>(h >> 8));
}

void patchU16(Bytes& bytes, size_t offset, uint16_t v) {
  if (offset > bytes.size() || bytes.size() - offset < 2) throw std::out_of_range("patch past the end");
  std::memcpy(bytes.data() + offset, &v, 2);
}

void patchF32(Bytes& bytes, size_t offset, float v) { patchU32(bytes, offset, std::bit_cast<uint32_t>(v)); }

void truncate(Bytes& bytes, size_t removed) { bytes.resize(bytes.size() - std::min(removed, bytes.size())); }

void append(Bytes& bytes, size_t added, uint8_t fill) { bytes.insert(bytes.end(), added, fill); }

namespace {

std::vector<float> randomRow(int32_t cols, std::mt19937& rng, float range) {
  std::uniform_real_distribution<float> dist(-range, range);
  std::vector<float> row(static_cast<size_t>(cols));
  for (auto& w : row) w = dist(rng);
  return row;
}

// Norm weights and biases: near one.
void appendFloats(Bytes& out, size_t count, std::mt19937& rng) { appendUniform(out, count, rng, 0.5f, 1.5f); }

}  // namespace

void appendInt8Matrix(Bytes& out, int32_t rows, int32_t cols, std::mt19937& rng, float range) {
  std::vector<std::vector<float>> weights;
  for (int32_t r = 0; r < rows; ++r) weights.push_back(randomRow(cols, rng, range));
  std::vector<float> scales;
  for (const auto& row : weights) {
    float m = 0.0f;
    for (float w : row) m = std::max(m, std::fabs(w));
    scales.push_back(m > 0.0f ? m / 127.0f : 1.0f);
    appendF32(out, scales.back());
  }
  for (int32_t r = 0; r < rows; ++r)
    for (float w : weights[r]) {
      long q = std::lround(w / scales[r]);
      out.push_back(static_cast<uint8_t>(static_cast<int8_t>(std::clamp(q, -127L, 127L))));
    }
}

void appendInt4Matrix(Bytes& out, int32_t rows, int32_t cols, std::mt19937& rng, float range) {
  const int32_t padded = (cols + 31) / 32 * 32;
  for (int32_t r = 0; r < rows; ++r) {
    std::vector<float> row = randomRow(padded, rng, range);
    for (int32_t b = 0; b < padded / 32; ++b) {
      const float* block = row.data() + b * 32;
      float m = 0.0f;
      for (int i = 0; i < 32; ++i) m = std::max(m, std::fabs(block[i]));
      const uint16_t half = toHalf(m > 0.0f ? m / 7.0f : 1.0f);
      out.push_back(static_cast<uint8_t>(half & 0xff));
      out.push_back(static_cast<uint8_t>(half >> 8));
      // Quantise against the scale as stored, so the file is self-consistent.
      float scale = m > 0.0f ? m / 7.0f : 1.0f;
      for (int i = 0; i < 16; ++i) {
        auto nibble = [&](float w) {
          long q = std::clamp(std::lround(w / scale), -8L, 7L);
          return static_cast<uint8_t>(q & 0xf);
        };
        out.push_back(static_cast<uint8_t>(nibble(block[2 * i]) | (nibble(block[2 * i + 1]) << 4)));
      }
    }
  }
}

Bytes writeTeacher(const TeacherShape& shape, uint32_t seed, TeacherOffsets* offsets) {
  std::mt19937 rng(seed);
  Bytes out;
  const char* magic = shape.fourBit ? "VEXOLM63" : "VEXOLM62";
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(magic[i]));
  appendU32(out, shape.bits);
  appendU32(out, static_cast<uint32_t>(shape.layers));
  for (uint32_t v : {shape.dim, shape.kvDim, shape.headDim, shape.ffnDim, shape.vocab}) appendU32(out, v);
  appendF32(out, shape.ropeBase);

  const auto d = static_cast<int32_t>(shape.dim), kv = static_cast<int32_t>(shape.kvDim),
             f = static_cast<int32_t>(shape.ffnDim), V = static_cast<int32_t>(shape.vocab);
  auto matrix = [&](int32_t rows, int32_t cols) {
    if (shape.fourBit)
      appendInt4Matrix(out, rows, cols, rng);
    else
      appendInt8Matrix(out, rows, cols, rng);
  };
  TeacherOffsets at;
  at.embeddingScales = out.size();
  at.embeddingData = out.size() + 4 * static_cast<size_t>(V);
  appendInt8Matrix(out, V, d, rng);
  for (int32_t l = 0; l < shape.layers; ++l) {
    TeacherLayerOffsets layer{};
    layer.attnNorm = out.size();
    appendFloats(out, d, rng);
    layer.wqkv = out.size();
    matrix(d + 2 * kv, d);
    layer.wo = out.size();
    matrix(d, d);
    layer.ffnNorm = out.size();
    appendFloats(out, d, rng);
    layer.wGateUp = out.size();
    matrix(2 * f, d);
    layer.wDown = out.size();
    matrix(d, f);
    at.layers.push_back(layer);
  }
  at.finalNorm = out.size();
  appendFloats(out, d, rng);
  at.outputBias = out.size();
  appendFloats(out, V, rng);
  at.end = out.size();
  if (offsets != nullptr) *offsets = std::move(at);
  return out;
}

Bytes writeLegacyTeacher(uint32_t bits, size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(length);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  const char* magic = "VEXOLM61";
  auto patch = [&](size_t offset, auto write) {
    if (offset + 4 <= out.size()) write(offset);
  };
  if (out.size() >= 8) std::memcpy(out.data(), magic, 8);
  patch(8, [&](size_t o) { patchU32(out, o, bits); });
  patch(12, [&](size_t o) { patchF32(out, o, 0.01f); });
  patch(16, [&](size_t o) { patchF32(out, o, 128.0f); });
  patch(3145748, [&](size_t o) { patchF32(out, o, 0.02f); });
  patch(3145752, [&](size_t o) { patchF32(out, o, 127.0f); });
  return out;
}

}  // namespace vexo::modelwriter
