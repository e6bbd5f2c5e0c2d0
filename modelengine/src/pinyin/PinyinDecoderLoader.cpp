// Loads the pinyin decoder: header checks, block views, rotary tables and
// the scratch memory every pass and search works in.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ModelFile.h"
#include "pinyin/PinyinDecoder.h"

static_assert(std::endian::native == std::endian::little, "model files are read in place as little-endian");

namespace {

using namespace vexo::modelfile;

struct Header {
  uint32_t bits;
  int32_t encoderLayers;
  uint32_t decoderLayers, dim, kv, headDim, ffn;
  int32_t sourceVocab, targetVocab;
  float theta;
};

bool headerValid(const Header& h, bool fourBit) {
  if (h.bits != (fourBit ? 4u : 8u)) return false;
  if (h.encoderLayers < 1 || h.encoderLayers > VEXO_P2H_MAX_ENCODER_LAYERS) return false;
  if (h.decoderLayers < 1 || h.decoderLayers > VEXO_P2H_MAX_DECODER_LAYERS) return false;
  if (h.dim < 64 || h.dim > 512 || h.dim % 64 != 0) return false;
  if (h.kv < 64 || h.kv > 256 || h.kv % 64 != 0) return false;
  if ((h.dim / 64) % (h.kv / 64) != 0) return false;
  if (h.headDim != VEXO_P2H_HEAD_DIM) return false;
  if (h.ffn < 64 || h.ffn > 1536) return false;
  if (fourBit && h.ffn % VEXO_QUANT_BLOCK_INPUTS != 0) return false;
  if (h.sourceVocab < 1) return false;
  if (h.targetVocab < VEXO_P2H_MIN_TARGET_VOCAB) return false;
  return std::isfinite(h.theta) && h.theta > 0.0f;
}

// Takes `count` floats at the cursor; null when fewer bytes remain.
const void* takeFloats(const uint8_t** cursor, const uint8_t* end, uint64_t count) {
  if (static_cast<uint64_t>(end - *cursor) / 4 < count) return nullptr;
  const void* p = *cursor;
  *cursor += 4 * count;
  return p;
}

bool readBody(VexoPinyinDecoder* m) {
  const uint8_t* cursor = m->map + VEXO_P2H_HEADER_BYTES;
  const uint8_t* end = m->map + m->map_length;
  const int32_t c = m->dim, kv = m->kv_dim, f = m->ffn_dim, bits = m->bits;
  auto matrix = [&](int32_t rows, int32_t cols, VexoQuantMatrix* view) {
    return vexo_quant_matrix_read(&cursor, end, rows, cols, bits, view) != 0;
  };
  auto vector = [&](const void** out) { return (*out = takeFloats(&cursor, end, c)) != nullptr; };

  m->source_embedding = takeFloats(&cursor, end, static_cast<uint64_t>(m->source_vocab) * c);
  if (m->source_embedding == nullptr) return false;
  for (int32_t l = 0; l < m->encoder_layers; ++l) {
    VexoP2hEncoderLayer& e = m->encoder[l];
    if (!vector(&e.attn_norm) || !matrix(c + 2 * kv, c, &e.wqkv) || !matrix(c, c, &e.wo) ||
        !vector(&e.ffn_norm) || !matrix(2 * f, c, &e.w_gate_up) || !matrix(c, f, &e.w_down))
      return false;
  }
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

void computeRope(VexoPinyinDecoder* m) {
  const double theta = m->theta;
  for (int p = 0; p < VEXO_P2H_MAX_SOURCE; ++p)
    for (int i = 0; i < VEXO_P2H_ROPE_PAIRS; ++i) {
      const double angle = p / std::pow(theta, (2.0 * i) / VEXO_P2H_HEAD_DIM);
      m->rope_cos[p][i] = static_cast<float>(std::cos(angle));
      m->rope_sin[p][i] = static_cast<float>(std::sin(angle));
    }
}

// One zero-filled allocation sliced into every scratch area, so a failure
// has exactly one thing to undo.
bool allocateBuffers(VexoPinyinDecoder* m) {
  const size_t n = VEXO_P2H_MAX_SOURCE, c = m->dim, kv = m->kv_dim, f = m->ffn_dim, L = m->decoder_layers;
  const size_t cache = static_cast<size_t>(VEXO_P2H_SLOTS) * L * VEXO_P2H_MAX_TARGET * kv;
  const size_t tileCols = std::max(c, f);
  const size_t sizes[] = {n * c,      L * n * kv, L * n * kv,     cache,
                          cache,      n * c,      n * c,          n * std::max(c + 2 * kv, 2 * f),
                          n * f,      n * c,      VEXO_P2H_LOGIT_ROWS * static_cast<size_t>(m->target_vocab),
                          VEXO_QUANT_TILE_ROWS * tileCols};
  float** slots[] = {&m->encoder_out, &m->cross_keys, &m->cross_values, &m->self_keys,
                     &m->self_values, &m->residual,   &m->normed,       &m->projection,
                     &m->gated,       &m->attention,  &m->logits,       &m->tile};
  static_assert(sizeof(sizes) / sizeof(sizes[0]) == sizeof(slots) / sizeof(slots[0]));
  size_t total = 0;
  for (size_t s : sizes) total += s;
  m->buffers = static_cast<float*>(std::calloc(total, sizeof(float)));
  if (m->buffers == nullptr) return false;
  m->buffer_floats = total;
  float* next = m->buffers;
  for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
    *slots[i] = next;
    next += sizes[i];
  }
  m->matmul.tile = m->tile;
  m->matmul.tile_cols = static_cast<int32_t>(tileCols);
  return true;
}

}  // namespace

extern "C" VexoPinyinDecoder* vexo_p2h_load(const char* path) {
  if (path == nullptr) return nullptr;
  size_t length = 0;
  int fd = openWithLength(path, &length);
  if (fd < 0) return nullptr;
  if (length < VEXO_P2H_HEADER_BYTES) {
    ::close(fd);
    return nullptr;
  }
  const uint8_t* map = mapAndClose(fd, length);
  if (map == nullptr) return nullptr;

  bool fourBit;
  if (std::memcmp(map, "VEXOP2H1", 8) == 0) {
    fourBit = false;
  } else if (std::memcmp(map, "VEXOP2H4", 8) == 0) {
    fourBit = true;
  } else {
    unmap(map, length);
    return nullptr;
  }
  const Header h{readU32(map + 8),  readI32(map + 12), readU32(map + 16), readU32(map + 20),
                 readU32(map + 24), readU32(map + 28), readU32(map + 32), readI32(map + 36),
                 readI32(map + 40), readF32(map + 44)};
  if (!headerValid(h, fourBit)) {
    unmap(map, length);
    return nullptr;
  }

  auto* m = static_cast<VexoPinyinDecoder*>(std::calloc(1, sizeof(VexoPinyinDecoder)));
  if (m == nullptr) {
    unmap(map, length);
    return nullptr;
  }
  m->map = map;
  m->map_length = length;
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

  if (!readBody(m)) {
    vexo_p2h_free(m);
    return nullptr;
  }
  computeRope(m);
  if (!allocateBuffers(m)) {
    vexo_p2h_free(m);
    return nullptr;
  }
  return m;
}

extern "C" void vexo_p2h_free(VexoPinyinDecoder* decoder) {
  if (decoder == nullptr) return;
  std::free(decoder->buffers);
  unmap(decoder->map, decoder->map_length);
  std::free(decoder);
}

extern "C" int32_t vexo_p2h_output_vocab_size(const VexoPinyinDecoder* decoder) {
  return decoder == nullptr ? 0 : decoder->target_vocab;
}
