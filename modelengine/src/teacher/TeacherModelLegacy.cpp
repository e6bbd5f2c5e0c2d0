// Loads the fixed-shape legacy teacher format; its length says its width.
#include <cstring>

#include "MappedModel.h"
#include "teacher/TeacherModel.h"

namespace {

using namespace vexo::modelfile;

constexpr size_t kTokenEmbedding = 20;
constexpr size_t kPositionHeader = kTokenEmbedding + size_t{VEXO_LM61_VOCAB} * VEXO_LM61_DIM;
constexpr size_t kPositionEmbedding = kPositionHeader + 8;
constexpr size_t kInputBias = kPositionEmbedding + size_t{VEXO_LM61_POSITIONS} * VEXO_LM61_DIM;
constexpr size_t kFloatVector = 4 * VEXO_LM61_DIM;
static_assert(kPositionHeader == 3145748 && kInputBias == 3211292);
static_assert(kInputBias + kFloatVector == VEXO_LM61_LAYER_START);
static_assert(VEXO_LM61_LAYER_START + VEXO_LM61_LAYERS * VEXO_LM61_LAYER_BYTES_8BIT + 2 * kFloatVector ==
              VEXO_LM61_LENGTH_8BIT);
static_assert(VEXO_LM61_LAYER_START + VEXO_LM61_LAYERS * VEXO_LM61_LAYER_BYTES_4BIT + 2 * kFloatVector ==
              VEXO_LM61_LENGTH_4BIT);

// One weight block at `at`: bias, then (8-bit) scale, zero point and bytes or
// (4-bit) half scales and packed nibbles. Returns the offset after it.
size_t takeMatrix(const uint8_t* map, size_t at, int32_t bits, uint32_t rows, uint32_t cols,
                  VexoLegacyMatrix* m) {
  const size_t weights = size_t{rows} * cols;
  m->rows = rows;
  m->cols = cols;
  m->bias = map + at;
  at += 4 * size_t{rows};
  if (bits == 8) {
    m->scale = readF32(map + at);
    m->zero = readF32(map + at + 4);
    m->half_scales = nullptr;
    m->data = map + at + 8;
    return at + 8 + weights;
  }
  m->scale = 0.0f;
  m->zero = 0.0f;
  m->half_scales = map + at;
  at += 2 * (weights / 32);
  m->data = map + at;
  return at + weights / 2;
}

size_t takeLayer(const uint8_t* map, size_t at, int32_t bits, VexoLmLegacyLayer* layer) {
  layer->norm1_gain = map + at;
  layer->norm1_bias = map + at + kFloatVector;
  layer->norm2_gain = map + at + 2 * kFloatVector;
  layer->norm2_bias = map + at + 3 * kFloatVector;
  at += 4 * kFloatVector;
  at = takeMatrix(map, at, bits, 3 * VEXO_LM61_DIM, VEXO_LM61_DIM, &layer->qkv);
  at = takeMatrix(map, at, bits, VEXO_LM61_DIM, VEXO_LM61_DIM, &layer->attn_out);
  at = takeMatrix(map, at, bits, VEXO_LM61_FFN, VEXO_LM61_DIM, &layer->ffn_up);
  return takeMatrix(map, at, bits, VEXO_LM61_DIM, VEXO_LM61_FFN, &layer->ffn_down);
}

bool legacyLengthAccepted(size_t length) { return length == VEXO_LM61_LENGTH_8BIT || length == VEXO_LM61_LENGTH_4BIT; }

struct LegacyHeader {
  int32_t bits;
};

bool readLegacyHeader(const uint8_t* map, size_t length, LegacyHeader* h) {
  h->bits = length == VEXO_LM61_LENGTH_8BIT ? 8 : 4;
  return std::memcmp(map, "VEXOLM61", 8) == 0 && readU32(map + 8) == static_cast<uint32_t>(h->bits);
}

bool buildLegacy(VexoLmLegacyModel* m, const LegacyHeader& h) {
  const uint8_t* map = m->map;
  m->bits = h.bits;
  m->token_scale = readF32(map + 12);
  m->token_zero = readF32(map + 16);
  m->token_embedding = map + kTokenEmbedding;
  m->position_scale = readF32(map + kPositionHeader);
  m->position_zero = readF32(map + kPositionHeader + 4);
  m->position_embedding = map + kPositionEmbedding;
  m->input_bias = map + kInputBias;
  size_t at = VEXO_LM61_LAYER_START;
  for (auto& layer : m->layer) at = takeLayer(map, at, h.bits, &layer);
  m->final_gain = map + at;
  m->final_bias = map + at + kFloatVector;
  return at + 2 * kFloatVector == m->map_length;
}

constexpr MappedFormat<VexoLmLegacyModel, LegacyHeader> kLegacyFormat{
    legacyLengthAccepted, readLegacyHeader, buildLegacy};

}  // namespace

extern "C" VexoLmLegacyModel* vexo_lm_load_v61(const char* path) { return loadMappedModel(path, kLegacyFormat); }

extern "C" void vexo_lm_v61_free(VexoLmLegacyModel* model) { freeMappedModel(model); }
