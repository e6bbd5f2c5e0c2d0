// Model files whose choices a test can read off: a teacher and a pinyin
// decoder whose every score is the output bias of the token, written over
// the full model vocabulary's ids. Tests give biases to the ids of the
// characters they want preferred.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "DecoderWriter.h"
#include "ModelWriter.h"
#include "models/ModelVocabulary.h"
#include "vexo_modelengine.h"

namespace vexo::test {

// A one-layer teacher whose embedding scales are all zero, so that every
// token's score is its output bias: `biases` by id, 0 for the rest.
inline modelwriter::Bytes biasTeacher(const std::map<int32_t, float>& biases) {
  namespace mw = modelwriter;
  mw::TeacherShape shape;
  shape.layers = 1;
  shape.dim = shape.kvDim = shape.headDim = shape.ffnDim = 64;
  shape.vocab = static_cast<uint32_t>(ModelVocabulary::kTokenCount);
  mw::TeacherOffsets at;
  mw::Bytes bytes = mw::writeTeacher(shape, 5, &at);
  for (uint32_t id = 0; id < shape.vocab; ++id) {
    mw::patchF32(bytes, at.embeddingScales + 4 * static_cast<std::size_t>(id), 0.0f);
    const auto bias = biases.find(static_cast<int32_t>(id));
    mw::patchF32(bytes, at.outputBias + 4 * static_cast<std::size_t>(id),
                 bias == biases.end() ? 0.0f : bias->second);
  }
  return bytes;
}

// A decoder whose raw logits are its output biases: `biases` by target id,
// 0 for the end of the sentence, -3 for every other id. So the sentence is
// the best-biased reading the lexicon allows, whatever the context.
inline modelwriter::Bytes biasDecoder(const std::map<int32_t, float>& biases) {
  namespace mw = modelwriter;
  const mw::DecoderShape shape;
  mw::DecoderOffsets at;
  mw::Bytes bytes = mw::writeDecoder(shape, 11, &at);
  mw::zeroTargetScales(bytes, at, shape.targetVocab);
  for (int32_t id = 0; id < shape.targetVocab; ++id) mw::setBias(bytes, at, id, -3.0f);
  for (const auto& [id, bias] : biases) mw::setBias(bytes, at, id, bias);
  mw::setBias(bytes, at, VEXO_P2H_END_OF_SENTENCE_ID, 0.0f);
  return bytes;
}

}  // namespace vexo::test
