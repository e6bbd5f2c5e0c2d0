// Model files whose answers a test can predict: a teacher whose every score
// is the output bias of the candidate's token, and a sentence decoder whose
// every raw logit is its output bias (embedding and target scales zeroed),
// both over the id table of whatever vocabulary the test put beside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "DecoderWriter.h"
#include "ModelWriter.h"
#include "models/ExactSentenceDecoder.h"
#include "models/ModelVocabulary.h"
#include "vexo_modelengine.h"

namespace vexo::test {

// A teacher of one small layer; a token without a bias scores `otherwise`
// (the shipped teacher gives an unlikely character about -4).
inline vexo::modelwriter::Bytes riggedTeacher(const std::map<int32_t, float>& biases,
                                              uint32_t vocab = ModelVocabulary::kTokenCount, float otherwise = 0.0f) {
  namespace mw = vexo::modelwriter;
  mw::TeacherShape shape;
  shape.layers = 1;
  shape.dim = shape.kvDim = shape.headDim = shape.ffnDim = 64;
  shape.vocab = vocab;
  mw::TeacherOffsets at;
  mw::Bytes bytes = mw::writeTeacher(shape, 5, &at);
  for (uint32_t id = 0; id < vocab; ++id) {
    mw::patchF32(bytes, at.embeddingScales + 4 * static_cast<std::size_t>(id), 0.0f);
    const auto bias = biases.find(static_cast<int32_t>(id));
    mw::patchF32(bytes, at.outputBias + 4 * static_cast<std::size_t>(id), bias == biases.end() ? otherwise : bias->second);
  }
  return bytes;
}

// "ContextTeacher.bin" in `folder`.
inline void writeRiggedTeacher(const std::filesystem::path& folder, const std::map<int32_t, float>& biases,
                               float otherwise = 0.0f) {
  vexo::modelwriter::writeFile((folder / "ContextTeacher.bin").string(),
                               riggedTeacher(biases, ModelVocabulary::kTokenCount, otherwise));
}

// A decoder in which every target id scores -3 unless `biases` says
// otherwise; the end of the sentence scores 0, so a sentence goes on only
// through ids biased above it.
inline vexo::modelwriter::Bytes riggedDecoder(const std::map<int32_t, float>& biases) {
  namespace mw = vexo::modelwriter;
  const mw::DecoderShape shape;
  mw::DecoderOffsets at;
  mw::Bytes bytes = mw::writeDecoder(shape, 11, &at);
  mw::zeroTargetScales(bytes, at, shape.targetVocab);
  for (int32_t id = 0; id < shape.targetVocab; ++id) mw::setBias(bytes, at, id, -3.0f);
  mw::setBias(bytes, at, VEXO_P2H_END_OF_SENTENCE_ID, 0.0f);
  for (const auto& [id, bias] : biases) mw::setBias(bytes, at, id, bias);
  return bytes;
}

// The decoder file in `folder`.
inline void writeRiggedDecoder(const std::filesystem::path& folder, const std::map<int32_t, float>& biases) {
  vexo::modelwriter::writeFile((folder / ExactSentenceDecoder::kDecoderFileName).string(), riggedDecoder(biases));
}

}  // namespace vexo::test
