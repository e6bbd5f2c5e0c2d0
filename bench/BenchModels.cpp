#include "BenchModels.h"

#include <cmath>
#include <cstring>

#include "vexo_modelengine.h"

namespace vexo::bench {

namespace mw = vexo::modelwriter;

mw::Bytes realSizeTeacher() {
  mw::TeacherShape shape;
  shape.layers = 4;
  shape.dim = 256;
  shape.kvDim = 128;
  shape.ffnDim = 512;
  shape.vocab = 12288;
  return mw::writeTeacher(shape, 11);
}

mw::Bytes realSizeDecoder(uint32_t ffn) {
  mw::DecoderShape shape;
  shape.encoderLayers = 4;
  shape.decoderLayers = 4;
  shape.dim = 256;
  shape.kvDim = 128;
  shape.ffnDim = ffn;
  mw::DecoderOffsets at;
  mw::Bytes bytes = mw::writeDecoder(shape, 17, &at);
  for (int32_t id = 0; id < shape.targetVocab; ++id) {
    const size_t scale = at.targetScales + 4 * static_cast<size_t>(id);
    float value;
    std::memcpy(&value, bytes.data() + scale, 4);
    mw::patchF32(bytes, scale, value * 0.1f);
    if (id >= 3 && id < VEXO_P2H_SEPARATOR_ID)
      mw::patchF32(bytes, at.outputBias + 4 * static_cast<size_t>(id), -2.0f * std::log(static_cast<float>(id)));
  }
  return bytes;
}

}  // namespace vexo::bench
