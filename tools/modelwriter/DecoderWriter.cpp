// Pinyin decoder files built in memory.
#include "DecoderWriter.h"

#include <algorithm>
#include <random>

namespace vexo::modelwriter {

Bytes writeDecoder(const DecoderShape& shape, uint32_t seed, DecoderOffsets* offsets) {
  std::mt19937 rng(seed);
  Bytes out;
  const char* magic = shape.fourBit ? "VEXOP2H4" : "VEXOP2H1";
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(magic[i]));
  appendU32(out, shape.bits);
  appendU32(out, static_cast<uint32_t>(shape.encoderLayers));
  for (uint32_t v : {shape.decoderLayers, shape.dim, shape.kvDim, shape.headDim, shape.ffnDim}) appendU32(out, v);
  appendU32(out, static_cast<uint32_t>(shape.sourceVocab));
  appendU32(out, static_cast<uint32_t>(shape.targetVocab));
  appendF32(out, shape.theta);

  const auto c = static_cast<int32_t>(shape.dim), kv = static_cast<int32_t>(shape.kvDim),
             f = static_cast<int32_t>(shape.ffnDim);
  const size_t G = static_cast<size_t>(std::max(shape.sourceVocab, 0));
  const int32_t H = std::max(shape.targetVocab, 0);
  auto matrix = [&](int32_t rows, int32_t cols) {
    if (shape.fourBit)
      appendInt4Matrix(out, rows, cols, rng);
    else
      appendInt8Matrix(out, rows, cols, rng);
  };
  auto norm = [&] { appendUniform(out, static_cast<size_t>(c), rng, 0.5f, 1.5f); };

  DecoderOffsets at;
  at.sourceEmbedding = out.size();
  appendUniform(out, G * static_cast<size_t>(c), rng, -1.0f, 1.0f);
  for (int32_t l = 0; l < shape.encoderLayers; ++l) {
    at.encoderLayers.push_back(out.size());
    norm();
    matrix(c + 2 * kv, c);
    matrix(c, c);
    norm();
    matrix(2 * f, c);
    matrix(c, f);
  }
  at.encoderNorm = out.size();
  norm();
  at.targetScales = out.size();
  at.targetData = out.size() + 4 * static_cast<size_t>(H);
  appendInt8Matrix(out, H, c, rng);
  for (uint32_t l = 0; l < shape.decoderLayers; ++l) {
    DecoderLayerOffsets& layer = at.decoderLayers.emplace_back();
    layer.selfNorm = out.size();
    norm();
    layer.selfQkv = out.size();
    matrix(c + 2 * kv, c);
    layer.selfOut = out.size();
    matrix(c, c);
    layer.crossNorm = out.size();
    norm();
    layer.crossQuery = out.size();
    matrix(c, c);
    layer.crossKeyValue = out.size();
    matrix(2 * kv, c);
    layer.crossOut = out.size();
    matrix(c, c);
    layer.ffnNorm = out.size();
    norm();
    layer.gateUp = out.size();
    matrix(2 * f, c);
    layer.down = out.size();
    matrix(c, f);
  }
  at.decoderNorm = out.size();
  norm();
  at.outputBias = out.size();
  appendUniform(out, static_cast<size_t>(H), rng, -0.5f, 0.5f);
  at.end = out.size();
  if (offsets != nullptr) *offsets = std::move(at);
  return out;
}

void zeroTargetScales(Bytes& bytes, const DecoderOffsets& at, int32_t targetVocab) {
  for (int32_t id = 0; id < targetVocab; ++id) patchF32(bytes, at.targetScales + 4 * static_cast<size_t>(id), 0.0f);
}

void setBias(Bytes& bytes, const DecoderOffsets& at, int32_t id, float value) {
  patchF32(bytes, at.outputBias + 4 * static_cast<size_t>(id), value);
}

}  // namespace vexo::modelwriter
