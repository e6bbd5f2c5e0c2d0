// Loads the pinyin decoder: header checks, block views, rotary tables and
// the scratch memory every pass and search works in.
#include <algorithm>
#include <bit>
#include <cmath>

#include "MappedModel.h"
#include "RotaryTables.h"
#include "pinyin/PinyinDecoder.h"

static_assert(std::endian::native == std::endian::little, "model files are read in place as little-endian");
static_assert(VEXO_P2H_ROPE_PAIRS == vexo::modelengine::kRotaryPairs);

namespace {

using namespace vexo::modelfile;
using namespace vexo::modelengine;

struct DecoderHeader {
  uint32_t bits;
  int32_t encoderLayers;
  uint32_t decoderLayers, dim, kv, headDim, ffn;
  int32_t sourceVocab, targetVocab;
  float theta;
};

bool decoderLengthAccepted(size_t length) { return length >= VEXO_P2H_HEADER_BYTES; }

bool readDecoderHeader(const uint8_t* map, size_t, DecoderHeader* h) {
  const int32_t bits = magicBits(map, "VEXOP2H1", "VEXOP2H4");
  if (bits == 0) return false;
  *h = {readU32(map + 8),  readI32(map + 12), readU32(map + 16), readU32(map + 20),
        readU32(map + 24), readU32(map + 28), readU32(map + 32), readI32(map + 36),
        readI32(map + 40), readF32(map + 44)};
  if (h->bits != static_cast<uint32_t>(bits)) return false;
  if (h->encoderLayers < 1 || h->encoderLayers > VEXO_P2H_MAX_ENCODER_LAYERS) return false;
  if (h->decoderLayers < 1 || h->decoderLayers > VEXO_P2H_MAX_DECODER_LAYERS) return false;
  if (!gatedShapeValid(h->dim, h->kv, h->headDim, h->ffn, 1536, bits == 4)) return false;
  if (h->sourceVocab < 1) return false;
  if (h->targetVocab < VEXO_P2H_MIN_TARGET_VOCAB) return false;
  return std::isfinite(h->theta) && h->theta > 0.0f;
}

bool readDecoderBody(VexoPinyinDecoder* m) {
  const uint8_t* cursor = m->map + VEXO_P2H_HEADER_BYTES;
  const uint8_t* end = m->map + m->map_length;
  const int32_t c = m->dim, kv = m->kv_dim, f = m->ffn_dim, bits = m->bits;
  auto matrix = [&](int32_t rows, int32_t cols, VexoQuantMatrix* view) {
    return vexo_quant_matrix_read(&cursor, end, rows, cols, bits, view) != 0;
  };
  auto vector = [&](const void** out) { return (*out = takeFloats(&cursor, end, c)) != nullptr; };

  m->source_embedding = takeFloats(&cursor, end, static_cast<uint64_t>(m->source_vocab) * c);
  if (m->source_embedding == nullptr) return false;
  for (int32_t l = 0; l < m->encoder_layers; ++l)
    if (!readGatedLayer(&cursor, end, c, kv, f, bits, &m->encoder[l])) return false;
  if (!vector(&m->encoder_norm)) return false;
  // The target embedding is 8-bit whatever the layers' width.
  if (!vexo_quant_matrix_read(&cursor, end, m->target_vocab, c, 8, &m->target)) return false;
  for (int32_t l = 0; l < m->decoder_layers; ++l) {
    VexoP2hDecoderLayer& d = m->decoder[l];
    if (!vector(&d.self_norm) || !matrix(c + 2 * kv, c, &d.self_qkv) || !matrix(c, c, &d.self_o) ||
        !vector(&d.cross_norm) || !matrix(c, c, &d.cross_q) || !matrix(2 * kv, c, &d.cross_kv) ||
        !matrix(c, c, &d.cross_o) || !vector(&d.ffn_norm) || !matrix(2 * f, c, &d.w_gate_up) ||
        !matrix(c, f, &d.w_down))
      return false;
  }
  if (!vector(&m->decoder_norm)) return false;
  if ((m->output_bias = takeFloats(&cursor, end, static_cast<uint64_t>(m->target_vocab))) == nullptr)
    return false;
  return cursor == end;
}

// Every scratch area in one allocation.
bool allocateDecoderBuffers(VexoPinyinDecoder* m) {
  const size_t n = VEXO_P2H_MAX_SOURCE, c = m->dim, kv = m->kv_dim, f = m->ffn_dim, L = m->decoder_layers;
  const size_t cache = static_cast<size_t>(VEXO_P2H_SLOTS) * L * VEXO_P2H_MAX_TARGET * kv;
  const size_t tileCols = std::max(c, f);
  m->buffers = allocateScratch({{&m->encoder_out, n * c},
                                {&m->cross_keys, L * n * kv},
                                {&m->cross_values, L * n * kv},
                                {&m->self_keys, cache},
                                {&m->self_values, cache},
                                {&m->residual, n * c},
                                {&m->normed, n * c},
                                {&m->projection, n * std::max(c + 2 * kv, 2 * f)},
                                {&m->gated, n * f},
                                {&m->attention, n * c},
                                {&m->logits, VEXO_P2H_LOGIT_ROWS * static_cast<size_t>(m->target_vocab)},
                                {&m->tile, VEXO_QUANT_TILE_ROWS * tileCols}},
                               &m->buffer_floats);
  if (m->buffers == nullptr) return false;
  m->matmul.tile = m->tile;
  m->matmul.tile_cols = static_cast<int32_t>(tileCols);
  return true;
}

bool buildDecoder(VexoPinyinDecoder* m, const DecoderHeader& h) {
  m->bits = static_cast<int32_t>(h.bits);
  m->encoder_layers = h.encoderLayers;
  m->decoder_layers = static_cast<int32_t>(h.decoderLayers);
  m->dim = static_cast<int32_t>(h.dim);
  m->kv_dim = static_cast<int32_t>(h.kv);
  m->head_dim = VEXO_P2H_HEAD_DIM;
  m->ffn_dim = static_cast<int32_t>(h.ffn);
  m->source_vocab = h.sourceVocab;
  m->target_vocab = h.targetVocab;
  m->heads = m->dim / VEXO_P2H_HEAD_DIM;
  m->kv_heads = m->kv_dim / VEXO_P2H_HEAD_DIM;
  m->group = m->heads / m->kv_heads;
  m->theta = h.theta;
  m->matmul.features = vexo_probe_cpu_features();
  m->matmul.batch_limit = VEXO_P2H_BATCH_LIMIT;
  if (!readDecoderBody(m)) return false;
  const double theta = m->theta;
  fillRotaryTables(m->rope_cos, m->rope_sin,
                   [theta](int p, int i) { return p / std::pow(theta, (2.0 * i) / VEXO_P2H_HEAD_DIM); });
  return allocateDecoderBuffers(m);
}

constexpr MappedFormat<VexoPinyinDecoder, DecoderHeader> kDecoderFormat{
    decoderLengthAccepted, readDecoderHeader, buildDecoder};

}  // namespace

extern "C" VexoPinyinDecoder* vexo_p2h_load(const char* path) { return loadMappedModel(path, kDecoderFormat); }

extern "C" void vexo_p2h_free(VexoPinyinDecoder* decoder) { freeMappedModel(decoder); }

extern "C" int32_t vexo_p2h_output_vocab_size(const VexoPinyinDecoder* decoder) {
  return decoder == nullptr ? 0 : decoder->target_vocab;
}
