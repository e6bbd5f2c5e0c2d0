// Model files of the size a trained teacher and sentence decoder have, with
// weights from the model writer: the amount of arithmetic per request is that
// of the real models, whatever the weights.
#pragma once

#include <cstdint>

#include "DecoderWriter.h"
#include "ModelWriter.h"

namespace vexo::bench {

// The teacher: 4 layers, width 256, key/value width 128, feed-forward 512,
// 12288 tokens (about 6 MB).
vexo::modelwriter::Bytes realSizeTeacher();

// The sentence decoder: 4 encoder and 4 decoder layers, width 256, key/value
// width 128, feed-forward width `ffn`. Random output scores would steer the
// beam into readings no trained model takes, where it runs out of spellings
// and stops early, measuring less work than a real decode does; so the
// embedding's random part is scaled down and each character's bias falls
// with its id, which the vocabulary orders by frequency.
vexo::modelwriter::Bytes realSizeDecoder(uint32_t ffn);

}  // namespace vexo::bench
