// Loads the teacher model: the format dispatch and the current format.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "MappedModel.h"
#include "RotaryTables.h"
#include "teacher/TeacherModel.h"

static_assert(std::endian::native == std::endian::little, "model files are read in place as little-endian");
static_assert(VEXO_LM_ROPE_PAIRS == vexo::modelengine::kRotaryPairs);

namespace {

using namespace vexo::modelfile;
using namespace vexo::modelengine;

struct TeacherHeader {
  int32_t bits, layers;
  uint32_t dim, kv, headDim, ffn, vocab;
  float ropeBase;
};

bool teacherLengthAccepted(size_t length) { return length >= VEXO_LM_HEADER_BYTES; }

bool readTeacherHeader(const uint8_t* map, size_t, TeacherHeader* h) {
  // The magic again: the file may have changed since it was peeked.
  const int32_t bits = magicBits(map, "VEXOLM62", "VEXOLM63");
  if (bits == 0) return false;
  *h = {readI32(map + 8),  readI32(map + 12), readU32(map + 16), readU32(map + 20),
        readU32(map + 24), readU32(map + 28), readU32(map + 32), readF32(map + 36)};
  if (h->bits != bits) return false;
  if (h->layers < 1 || h->layers > VEXO_LM_MAX_LAYERS) return false;
  if (!gatedShapeValid(h->dim, h->kv, h->headDim, h->ffn, 2048, bits == 4)) return false;
  if (h->vocab < 1 || h->vocab > 12288) return false;
  return std::isfinite(h->ropeBase) && h->ropeBase > 0.0f;
}

bool readTeacherBody(VexoLmModel* m) {
  const uint8_t* cursor = m->map + VEXO_LM_HEADER_BYTES;
  const uint8_t* end = m->map + m->map_length;
  // The embedding is 8-bit whatever the layers' width; the matrix reader
  // applies exactly the rules it needs.
  if (!vexo_quant_matrix_read(&cursor, end, m->vocab, m->dim, 8, &m->embedding)) return false;
  for (int32_t l = 0; l < m->layers; ++l)
    if (!readGatedLayer(&cursor, end, m->dim, m->kv_dim, m->ffn_dim, m->bits, &m->layer[l])) return false;
  if ((m->final_norm = takeFloats(&cursor, end, m->dim)) == nullptr) return false;
  if ((m->output_bias = takeFloats(&cursor, end, m->vocab)) == nullptr) return false;
  return cursor == end;
}

// Every cache store and working buffer in one allocation.
bool allocateTeacherBuffers(VexoLmModel* m) {
  const size_t n = VEXO_LM_MAX_POSITIONS, d = m->dim, kv = m->kv_dim, f = m->ffn_dim, L = m->layers;
  const size_t tileCols = std::max(f, d);
  m->buffers = allocateScratch({{&m->one_final, d},
                                {&m->one_keys, L * kv},
                                {&m->one_values, L * kv},
                                {&m->multi_final, d},
                                {&m->multi_keys, L * VEXO_LM_CACHE_TOKENS * kv},
                                {&m->multi_values, L * VEXO_LM_CACHE_TOKENS * kv},
                                {&m->residual, n * d},
                                {&m->normed, n * d},
                                {&m->projection, n * std::max(d + 2 * kv, 2 * f)},
                                {&m->gated, n * f},
                                {&m->projection2, n * d},
                                {&m->tile, VEXO_QUANT_TILE_ROWS * tileCols}},
                               &m->buffer_floats);
  if (m->buffers == nullptr) return false;
  m->matmul.tile = m->tile;
  m->matmul.tile_cols = static_cast<int32_t>(tileCols);
  return true;
}

bool buildTeacher(VexoLmModel* m, const TeacherHeader& h) {
  m->bits = h.bits;
  m->layers = h.layers;
  m->dim = static_cast<int32_t>(h.dim);
  m->kv_dim = static_cast<int32_t>(h.kv);
  m->head_dim = VEXO_LM_HEAD_DIM;
  m->ffn_dim = static_cast<int32_t>(h.ffn);
  m->vocab = static_cast<int32_t>(h.vocab);
  m->heads = m->dim / VEXO_LM_HEAD_DIM;
  m->kv_heads = m->kv_dim / VEXO_LM_HEAD_DIM;
  m->group = m->heads / m->kv_heads;
  m->rope_base = h.ropeBase;
  m->matmul.features = vexo_probe_cpu_features();
  m->matmul.batch_limit = VEXO_LM_BATCH_LIMIT;
  if (!readTeacherBody(m)) return false;
  const double theta = m->rope_base;
  fillRotaryTables(m->rope_cos, m->rope_sin,
                   [theta](int p, int i) { return p * (1.0 / std::pow(theta, (2 * i) * 0.015625)); });
  return allocateTeacherBuffers(m);
}

constexpr MappedFormat<VexoLmModel, TeacherHeader> kCurrentFormat{
    teacherLengthAccepted, readTeacherHeader, buildTeacher};

}  // namespace

extern "C" VexoLmModel* vexo_lm_load_current(const char* path) { return loadMappedModel(path, kCurrentFormat); }

extern "C" void vexo_lm_model_free(VexoLmModel* model) { freeMappedModel(model); }

extern "C" VexoTeacherModel* vexo_lm_load(const char* path) {
  if (path == nullptr) return nullptr;
  char magic[8];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  ssize_t got = ::read(fd, magic, sizeof magic);
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof magic)) return nullptr;

  auto* handle = static_cast<VexoTeacherModel*>(std::calloc(1, sizeof(VexoTeacherModel)));
  if (handle == nullptr) return nullptr;
  if (std::memcmp(magic, "VEXOLM62", 8) == 0 || std::memcmp(magic, "VEXOLM63", 8) == 0) {
    handle->kind = VEXO_TEACHER_KIND_CURRENT;
    handle->model = vexo_lm_load_current(path);
  } else if (std::memcmp(magic, "VEXOLM61", 8) == 0) {
    handle->model = vexo_lm_load_v61(path);
  }
  if (handle->model == nullptr) {
    std::free(handle);
    return nullptr;
  }
  return handle;
}

extern "C" void vexo_lm_free(VexoTeacherModel* model) {
  if (model == nullptr) return;
  if (model->kind == VEXO_TEACHER_KIND_CURRENT)
    vexo_lm_model_free(static_cast<VexoLmModel*>(model->model));
  else
    vexo_lm_v61_free(static_cast<VexoLmLegacyModel*>(model->model));
  std::free(model);
}
