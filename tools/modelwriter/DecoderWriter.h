// Writes pinyin decoder files ("VEXOP2H1" / "VEXOP2H4") with seeded random
// weights, for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ModelWriter.h"

namespace vexo::modelwriter {

struct DecoderShape {
  bool fourBit = false;  // "VEXOP2H4" with 4-bit layer matrices, else "VEXOP2H1"
  uint32_t bits = 8;     // the header's bits field, written as given
  int32_t encoderLayers = 1;
  uint32_t decoderLayers = 1;
  uint32_t dim = 64, kvDim = 64, headDim = 64, ffnDim = 64;
  int32_t sourceVocab = 43;     // every mode token fits
  int32_t targetVocab = 12290;  // the smallest the search can use
  float theta = 10000.0f;
};

// Where each block of one decoder layer starts.
struct DecoderLayerOffsets {
  size_t selfNorm, selfQkv, selfOut, crossNorm, crossQuery, crossKeyValue, crossOut, ffnNorm, gateUp, down;
};

// Where each block of a written decoder file starts.
struct DecoderOffsets {
  size_t sourceEmbedding = 0;
  std::vector<size_t> encoderLayers;
  size_t encoderNorm = 0, targetScales = 0, targetData = 0;
  std::vector<DecoderLayerOffsets> decoderLayers;
  size_t decoderNorm = 0, outputBias = 0, end = 0;
};

// The header followed by a body whose size the shape implies (a negative
// vocabulary or layer count writes no rows or layers). Norm weights lie in
// [0.5, 1.5], embeddings and biases are symmetric about 0.
Bytes writeDecoder(const DecoderShape& shape, uint32_t seed, DecoderOffsets* offsets = nullptr);

// With every target embedding scale 0 the decoder's input rows are zero and
// every raw logit equals its output bias, whatever the network computes.
void zeroTargetScales(Bytes& bytes, const DecoderOffsets& at, int32_t targetVocab);
void setBias(Bytes& bytes, const DecoderOffsets& at, int32_t id, float value);

}  // namespace vexo::modelwriter
