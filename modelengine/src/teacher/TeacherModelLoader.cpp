// Loads the teacher model: the format dispatch and the current format.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ModelFile.h"
#include "teacher/TeacherModel.h"

static_assert(std::endian::native == std::endian::little, "model files are read in place as little-endian");

namespace {

using namespace vexo::modelfile;

struct Header {
  int32_t bits, layers;
  uint32_t dim, kv, headDim, ffn, vocab;
  float ropeBase;
};

bool headerValid(const Header& h, bool fourBit) {
  if (h.bits != (fourBit ? 4 : 8)) return false;
  if (h.layers < 1 || h.layers > VEXO_LM_MAX_LAYERS) return false;
  if (h.dim < 64 || h.dim > 512 || h.dim % 64 != 0) return false;
  if (h.kv < 64 || h.kv > 256 || h.kv % 64 != 0) return false;
  if ((h.dim / 64) % (h.kv / 64) != 0) return false;
  if (h.headDim != VEXO_LM_HEAD_DIM) return false;
  if (h.ffn < 64 || h.ffn > 2048) return false;
  if (fourBit && h.ffn % VEXO_QUANT_BLOCK_INPUTS != 0) return false;
  if (h.vocab < 1 || h.vocab > 12288) return false;
  return std::isfinite(h.ropeBase) && h.ropeBase > 0.0f;
}

// Takes `count` floats at the cursor; null when fewer bytes remain.
const void* takeFloats(const uint8_t** cursor, const uint8_t* end, uint64_t count) {
  if (static_cast<uint64_t>(end - *cursor) < 4 * count) return nullptr;
  const void* p = *cursor;
  *cursor += 4 * count;
  return p;
}

bool readBody(VexoLmModel* m) {
  const uint8_t* cursor = m->map + VEXO_LM_HEADER_BYTES;
  const uint8_t* end = m->map + m->map_length;
  // The embedding is 8-bit whatever the layers' width; the matrix reader
  // applies exactly the rules it needs.
  if (!vexo_quant_matrix_read(&cursor, end, m->vocab, m->dim, 8, &m->embedding)) return false;
  const int32_t d = m->dim, kv = m->kv_dim, f = m->ffn_dim;
  for (int32_t l = 0; l < m->layers; ++l) {
    VexoLmLayer& layer = m->layer[l];
    if ((layer.attn_norm = takeFloats(&cursor, end, d)) == nullptr) return false;
    if (!vexo_quant_matrix_read(&cursor, end, d + 2 * kv, d, m->bits, &layer.wqkv)) return false;
    if (!vexo_quant_matrix_read(&cursor, end, d, d, m->bits, &layer.wo)) return false;
    if ((layer.ffn_norm = takeFloats(&cursor, end, d)) == nullptr) return false;
    if (!vexo_quant_matrix_read(&cursor, end, 2 * f, d, m->bits, &layer.w_gate_up)) return false;
    if (!vexo_quant_matrix_read(&cursor, end, d, f, m->bits, &layer.w_down)) return false;
  }
  if ((m->final_norm = takeFloats(&cursor, end, d)) == nullptr) return false;
  if ((m->output_bias = takeFloats(&cursor, end, m->vocab)) == nullptr) return false;
  return cursor == end;
}

void computeRope(VexoLmModel* m) {
  const double theta = m->rope_base;
  for (int p = 0; p < VEXO_LM_MAX_POSITIONS; ++p)
    for (int i = 0; i < VEXO_LM_ROPE_PAIRS; ++i) {
      double angle = p * (1.0 / std::pow(theta, (2 * i) * 0.015625));
      m->rope_cos[p][i] = static_cast<float>(std::cos(angle));
      m->rope_sin[p][i] = static_cast<float>(std::sin(angle));
    }
}

// One zero-filled allocation sliced into every cache store and buffer, so a
// failure has exactly one thing to undo.
bool allocateBuffers(VexoLmModel* m) {
  const size_t n = VEXO_LM_MAX_POSITIONS, d = m->dim, kv = m->kv_dim, f = m->ffn_dim, L = m->layers;
  const size_t projection = n * std::max(d + 2 * kv, 2 * f);
  const size_t tileCols = std::max(f, d);
  const size_t sizes[] = {
      d, L * kv, L * kv,                                                     // one-token cache
      d, L * VEXO_LM_CACHE_TOKENS * kv, L * VEXO_LM_CACHE_TOKENS * kv,       // multi-token cache
      n * d, n * d, projection, n * f, n * d, VEXO_QUANT_TILE_ROWS * tileCols};  // working buffers
  float** slots[] = {&m->one_final, &m->one_keys,  &m->one_values, &m->multi_final,
                     &m->multi_keys, &m->multi_values, &m->residual, &m->normed,
                     &m->projection, &m->gated,     &m->projection2, &m->tile};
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

extern "C" VexoLmModel* vexo_lm_load_current(const char* path) {
  size_t length = 0;
  int fd = openWithLength(path, &length);
  if (fd < 0) return nullptr;
  if (length < VEXO_LM_HEADER_BYTES) {
    ::close(fd);
    return nullptr;
  }
  const uint8_t* map = mapAndClose(fd, length);
  if (map == nullptr) return nullptr;

  // The magic again: the file may have changed since it was peeked.
  bool fourBit;
  if (std::memcmp(map, "VEXOLM62", 8) == 0) {
    fourBit = false;
  } else if (std::memcmp(map, "VEXOLM63", 8) == 0) {
    fourBit = true;
  } else {
    unmap(map, length);
    return nullptr;
  }
  Header h{readI32(map + 8),  readI32(map + 12), readU32(map + 16), readU32(map + 20),
           readU32(map + 24), readU32(map + 28), readU32(map + 32), readF32(map + 36)};
  if (!headerValid(h, fourBit)) {
    unmap(map, length);
    return nullptr;
  }

  auto* m = static_cast<VexoLmModel*>(std::calloc(1, sizeof(VexoLmModel)));
  if (m == nullptr) {
    unmap(map, length);
    return nullptr;
  }
  m->map = map;
  m->map_length = length;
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

  if (!readBody(m)) {
    vexo_lm_model_free(m);
    return nullptr;
  }
  computeRope(m);
  if (!allocateBuffers(m)) {
    vexo_lm_model_free(m);
    return nullptr;
  }
  return m;
}

extern "C" void vexo_lm_model_free(VexoLmModel* model) {
  if (model == nullptr) return;
  std::free(model->buffers);
  unmap(model->map, model->map_length);
  std::free(model);
}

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
