// Teacher model files: header checks, exact lengths, the views and tables a
// loaded model holds, and the legacy format.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "teacher/TeacherModel.h"
#include "ModelWriter.h"
#include "kit/TempDir.h"
#include "vexo_modelengine.h"
#include "ModelVectors.h"

namespace vexo::test {
namespace {

namespace mw = vexo::modelwriter;

struct ModelDeleter {
  void operator()(VexoTeacherModel* m) const { vexo_lm_free(m); }
};
using ModelPtr = std::unique_ptr<VexoTeacherModel, ModelDeleter>;

class TeacherModelLoaderTest : public ::testing::Test {
 protected:
  ModelPtr load(const mw::Bytes& bytes) {
    const std::string path = (dir_ / "ContextTeacher.bin").string();
    mw::writeFile(path, bytes);
    return ModelPtr(vexo_lm_load(path.c_str()));
  }
  std::string path() const { return (dir_ / "ContextTeacher.bin").string(); }
  TempDir dir_;
};

// Whether the process still maps the model file, and how many descriptors
// it holds: a load must leave neither behind.
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

mw::TeacherShape teacherShape8() { return {}; }
mw::TeacherShape teacherShape4() {
  mw::TeacherShape s;
  s.fourBit = true;
  s.bits = 4;
  return s;
}

struct TeacherFileCase {
  const char* what;
  std::function<mw::Bytes()> make;
  bool accepted;
};

mw::Bytes teacher(mw::TeacherShape s, const std::function<void(mw::TeacherShape&)>& change = {}) {
  if (change) change(s);
  return mw::writeTeacher(s, 7);
}

const float kTeacherInf = std::numeric_limits<float>::infinity();
const float kTeacherNaN = std::numeric_limits<float>::quiet_NaN();

const TeacherFileCase kTeacherFiles[] = {
    {"VEXOLM62 valid", [] { return teacher(teacherShape8()); }, true},
    {"VEXOLM63 valid", [] { return teacher(teacherShape4()); }, true},
    {"VEXOLM62 with bits 4", [] { return teacher(teacherShape8(), [](auto& s) { s.bits = 4; }); }, false},
    {"VEXOLM63 with bits 8", [] { return teacher(teacherShape4(), [](auto& s) { s.bits = 8; }); }, false},
    {"16 layers", [] { return teacher(teacherShape8(), [](auto& s) { s.layers = 16; }); }, true},
    {"17 layers", [] { return teacher(teacherShape8(), [](auto& s) { s.layers = 17; }); }, false},
    {"0 layers", [] { return teacher(teacherShape8(), [](auto& s) { s.layers = 0; }); }, false},
    {"negative layers", [] { auto b = teacher(teacherShape8()); mw::patchU32(b, 12, 0xffffffffu); return b; }, false},
    {"head width 32", [] { return teacher(teacherShape8(), [](auto& s) { s.headDim = 32; }); }, false},
    {"width 576", [] { return teacher(teacherShape8(), [](auto& s) { s.dim = 576; }); }, false},
    {"width 512", [] { return teacher(teacherShape8(), [](auto& s) { s.dim = 512; }); }, true},
    {"width 96", [] { return teacher(teacherShape8(), [](auto& s) { s.dim = 96; }); }, false},
    {"kv 320", [] { return teacher(teacherShape8(), [](auto& s) { s.dim = 320; s.kvDim = 320; }); }, false},
    {"kv 256", [] { return teacher(teacherShape8(), [](auto& s) { s.dim = 256; s.kvDim = 256; }); }, true},
    {"ffn 2050", [] { return teacher(teacherShape8(), [](auto& s) { s.ffnDim = 2050; }); }, false},
    {"ffn 2048 4-bit", [] { return teacher(teacherShape4(), [](auto& s) { s.ffnDim = 2048; }); }, true},
    {"vocab 12289", [] { return teacher(teacherShape8(), [](auto& s) { s.vocab = 12289; }); }, false},
    {"vocab 12288", [] { return teacher(teacherShape8(), [](auto& s) { s.vocab = 12288; }); }, true},
    {"vocab 0", [] { return teacher(teacherShape8(), [](auto& s) { s.vocab = 0; }); }, false},
    {"width 192 kv 128", [] { return teacher(teacherShape8(), [](auto& s) { s.dim = 192; s.kvDim = 128; }); }, false},
    {"width 192 kv 64", [] { return teacher(teacherShape8(), [](auto& s) { s.dim = 192; s.kvDim = 64; }); }, true},
    {"rope base 0", [] { return teacher(teacherShape8(), [](auto& s) { s.ropeBase = 0.0f; }); }, false},
    {"rope base -1", [] { return teacher(teacherShape8(), [](auto& s) { s.ropeBase = -1.0f; }); }, false},
    {"rope base inf", [] { return teacher(teacherShape8(), [](auto& s) { s.ropeBase = kTeacherInf; }); }, false},
    {"rope base NaN", [] { return teacher(teacherShape8(), [](auto& s) { s.ropeBase = kTeacherNaN; }); }, false},
    {"rope base subnormal",
     [] { return teacher(teacherShape8(), [](auto& s) { s.ropeBase = std::numeric_limits<float>::denorm_min(); }); },
     true},
    {"VEXOLM63 ffn 80", [] { return teacher(teacherShape4(), [](auto& s) { s.ffnDim = 80; }); }, false},
    {"VEXOLM62 ffn 80", [] { return teacher(teacherShape8(), [](auto& s) { s.ffnDim = 80; }); }, true},
    {"VEXOLM62 ffn 48", [] { return teacher(teacherShape8(), [](auto& s) { s.ffnDim = 48; }); }, false},
    {"VEXOLM63 ffn 48", [] { return teacher(teacherShape4(), [](auto& s) { s.ffnDim = 48; }); }, false},
    {"VEXOLM62 one byte more", [] { auto b = teacher(teacherShape8()); mw::append(b, 1); return b; }, false},
    {"VEXOLM62 one byte less", [] { auto b = teacher(teacherShape8()); mw::truncate(b, 1); return b; }, false},
    {"VEXOLM63 one byte more", [] { auto b = teacher(teacherShape4()); mw::append(b, 1); return b; }, false},
    {"VEXOLM63 one byte less", [] { auto b = teacher(teacherShape4()); mw::truncate(b, 1); return b; }, false},
    {"cut inside the embedding",
     [] { auto b = teacher(teacherShape8()); b.resize(40 + 4 * 16 + 10); return b; }, false},
    {"39-byte VEXOLM62", [] { auto b = teacher(teacherShape8()); b.resize(39); return b; }, false},
    {"header only", [] { auto b = teacher(teacherShape8()); b.resize(40); return b; }, false},
    {"7-byte file", [] { return mw::Bytes{'V', 'E', 'X', 'O', 'L', 'M', '6'}; }, false},
    {"empty file", [] { return mw::Bytes{}; }, false},
    {"unknown magic", [] { auto b = teacher(teacherShape8()); b[7] = '4'; return b; }, false},
    {"VEXOLM61 short by one",
     [] { return mw::writeLegacyTeacher(4, mw::kLegacyLength4 - 1, 3); }, false},
    {"VEXOLM61 long by one",
     [] { return mw::writeLegacyTeacher(8, mw::kLegacyLength8 + 1, 3); }, false},
    {"VEXOLM61 of a current file's length", [] {
       auto b = teacher(teacherShape8());
       std::memcpy(b.data(), "VEXOLM61", 8);
       return b;
     }, false},
    {"VEXOLM61 8-bit", [] { return mw::writeLegacyTeacher(8, mw::kLegacyLength8, 3); }, true},
    {"VEXOLM61 4-bit", [] { return mw::writeLegacyTeacher(4, mw::kLegacyLength4, 3); }, true},
    {"VEXOLM61 8-bit length, bits 4", [] { return mw::writeLegacyTeacher(4, mw::kLegacyLength8, 3); }, false},
    {"VEXOLM61 4-bit length, bits 8", [] { return mw::writeLegacyTeacher(8, mw::kLegacyLength4, 3); }, false},
};

TEST_F(TeacherModelLoaderTest, AcceptsExactlyTheValidFiles) {
  for (const TeacherFileCase& c : kTeacherFiles) {
    SCOPED_TRACE(c.what);
    const size_t descriptors = openDescriptors();
    ModelPtr model = load(c.make());
    EXPECT_EQ(model != nullptr, c.accepted);
    EXPECT_EQ(mapped(path()), c.accepted);
    model.reset();
    EXPECT_FALSE(mapped(path()));
    EXPECT_EQ(openDescriptors(), descriptors);
  }
}

TEST_F(TeacherModelLoaderTest, EveryCutOfAValidFileIsRefused) {
  for (bool fourBit : {false, true}) {
    mw::TeacherShape s = fourBit ? teacherShape4() : teacherShape8();
    s.layers = 2;
    const mw::Bytes whole = mw::writeTeacher(s, 3);
    for (size_t length = 0; length < whole.size(); length += 37) {
      SCOPED_TRACE(length);
      mw::Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(load(cut), nullptr);
      EXPECT_FALSE(mapped(path()));
    }
  }
}

TEST_F(TeacherModelLoaderTest, MissingPathAndNullAreRefused) {
  EXPECT_EQ(vexo_lm_load(nullptr), nullptr);
  EXPECT_EQ(vexo_lm_load((dir_ / "absent.bin").c_str()), nullptr);
  EXPECT_EQ(vexo_lm_load(dir_.path().c_str()), nullptr);  // a folder
  const std::string fifo = (dir_ / "fifo.bin").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(vexo_lm_load(fifo.c_str()), nullptr);  // without waiting for a writer
  EXPECT_EQ(vexo_lm_load_v61(nullptr), nullptr);
  vexo_lm_free(nullptr);
  vexo_lm_model_free(nullptr);
  vexo_lm_v61_free(nullptr);
}

const void* at(const VexoLmModel* m, size_t offset) { return m->map + offset; }

using vexo::modelengine::weightAt;

struct ShapeCase {
  bool fourBit;
  int32_t layers;
  uint32_t dim, kv, ffn, vocab;
  float theta;
};

class TeacherModelShapeTest : public TeacherModelLoaderTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(TeacherModelShapeTest, ViewsPointAtTheWrittenBlocks) {
  const ShapeCase& c = GetParam();
  mw::TeacherShape s;
  s.fourBit = c.fourBit;
  s.bits = c.fourBit ? 4 : 8;
  s.layers = c.layers;
  s.dim = c.dim;
  s.kvDim = c.kv;
  s.ffnDim = c.ffn;
  s.vocab = c.vocab;
  s.ropeBase = c.theta;
  mw::TeacherOffsets off;
  const mw::Bytes bytes = mw::writeTeacher(s, 11, &off);
  ModelPtr handle = load(bytes);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(handle->kind, VEXO_TEACHER_KIND_CURRENT);
  const auto* m = static_cast<const VexoLmModel*>(handle->model);

  EXPECT_EQ(m->map_length, bytes.size());
  EXPECT_EQ(0, std::memcmp(m->map, bytes.data(), bytes.size()));
  EXPECT_EQ(m->layers, c.layers);
  EXPECT_EQ(m->dim, static_cast<int32_t>(c.dim));
  EXPECT_EQ(m->kv_dim, static_cast<int32_t>(c.kv));
  EXPECT_EQ(m->head_dim, 64);
  EXPECT_EQ(m->ffn_dim, static_cast<int32_t>(c.ffn));
  EXPECT_EQ(m->vocab, static_cast<int32_t>(c.vocab));
  EXPECT_EQ(m->heads, static_cast<int32_t>(c.dim / 64));
  EXPECT_EQ(m->kv_heads, static_cast<int32_t>(c.kv / 64));
  EXPECT_EQ(m->group, static_cast<int32_t>(c.dim / c.kv));
  EXPECT_EQ(m->bits, c.fourBit ? 4 : 8);
  EXPECT_EQ(m->rope_base, c.theta);
  EXPECT_EQ(m->matmul.batch_limit, 8);
  EXPECT_EQ(m->matmul.features, vexo_probe_cpu_features());
  EXPECT_EQ(m->matmul.tile, m->tile);

  // The embedding is 8-bit in both formats.
  EXPECT_EQ(m->embedding.scales, at(m, off.embeddingScales));
  EXPECT_EQ(static_cast<const void*>(m->embedding.data), at(m, off.embeddingData));
  EXPECT_EQ(m->embedding.blocks, nullptr);
  EXPECT_EQ(m->embedding.rows, static_cast<int32_t>(c.vocab));
  EXPECT_EQ(m->embedding.cols, static_cast<int32_t>(c.dim));

  const int32_t d = m->dim, kv = m->kv_dim, f = m->ffn_dim;
  for (int32_t l = 0; l < c.layers; ++l) {
    SCOPED_TRACE(l);
    const VexoLmLayer& layer = m->layer[l];
    const mw::TeacherLayerOffsets& o = off.layers[l];
    EXPECT_EQ(layer.attn_norm, at(m, o.attnNorm));
    EXPECT_EQ(layer.ffn_norm, at(m, o.ffnNorm));
    struct {
      const VexoQuantMatrix& view;
      size_t offset;
      int32_t rows, cols;
    } matrices[] = {{layer.wqkv, o.wqkv, d + 2 * kv, d},
                    {layer.wo, o.wo, d, d},
                    {layer.w_gate_up, o.wGateUp, 2 * f, d},
                    {layer.w_down, o.wDown, d, f}};
    for (const auto& mat : matrices) {
      EXPECT_EQ(mat.view.rows, mat.rows);
      EXPECT_EQ(mat.view.cols, mat.cols);
      if (c.fourBit) {
        EXPECT_EQ(mat.view.blocks, at(m, mat.offset));
        EXPECT_EQ(mat.view.data, nullptr);
      } else {
        EXPECT_EQ(mat.view.scales, at(m, mat.offset));
        EXPECT_EQ(static_cast<const void*>(mat.view.data), at(m, mat.offset + 4 * static_cast<size_t>(mat.rows)));
        EXPECT_EQ(mat.view.blocks, nullptr);
      }
    }
  }
  for (int32_t l = c.layers; l < VEXO_LM_MAX_LAYERS; ++l) EXPECT_EQ(m->layer[l].attn_norm, nullptr);
  EXPECT_EQ(m->final_norm, at(m, off.finalNorm));
  EXPECT_EQ(m->output_bias, at(m, off.outputBias));
  EXPECT_EQ(off.outputBias + 4 * static_cast<size_t>(c.vocab), bytes.size());
  EXPECT_EQ(weightAt(m->output_bias, c.vocab - 1), weightAt(bytes.data() + off.outputBias, c.vocab - 1));

  for (int p = 0; p < VEXO_LM_MAX_POSITIONS; ++p)
    for (int i = 0; i < VEXO_LM_ROPE_PAIRS; ++i) {
      const double angle = p / std::pow(static_cast<double>(c.theta), i / 32.0);
      ASSERT_EQ(m->rope_cos[p][i], static_cast<float>(std::cos(angle))) << p << "," << i;
      ASSERT_EQ(m->rope_sin[p][i], static_cast<float>(std::sin(angle))) << p << "," << i;
    }

  // Caches start empty and every buffer is zero-filled and writable.
  const size_t n = VEXO_LM_MAX_POSITIONS;
  struct {
    float* p;
    size_t floats;
  } buffers[] = {{m->one_final, size_t(d)},
                 {m->one_keys, size_t(c.layers) * kv},
                 {m->one_values, size_t(c.layers) * kv},
                 {m->multi_final, size_t(d)},
                 {m->multi_keys, size_t(c.layers) * VEXO_LM_CACHE_TOKENS * kv},
                 {m->multi_values, size_t(c.layers) * VEXO_LM_CACHE_TOKENS * kv},
                 {m->residual, n * d},
                 {m->normed, n * d},
                 {m->projection, n * std::max(d + 2 * kv, 2 * f)},
                 {m->gated, n * f},
                 {m->projection2, n * d},
                 {m->tile, size_t(VEXO_QUANT_TILE_ROWS) * std::max(f, d)}};
  size_t total = 0;
  for (const auto& b : buffers) {
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(b.p, m->buffers + total);
    total += b.floats;
    EXPECT_EQ(b.p[0], 0.0f);
    EXPECT_EQ(b.p[b.floats - 1], 0.0f);
    b.p[b.floats - 1] = 1.0f;  // ASan catches a buffer shorter than its size
  }
  EXPECT_EQ(total, m->buffer_floats);
  EXPECT_EQ(m->matmul.tile_cols, std::max(f, d));
  EXPECT_EQ(m->one_valid, 0);
  EXPECT_EQ(m->multi_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TeacherModelShapeTest,
                         ::testing::Values(ShapeCase{false, 1, 64, 64, 64, 16, 10000.0f},
                                           ShapeCase{false, 3, 192, 64, 80, 37, 500000.0f},
                                           ShapeCase{true, 2, 256, 128, 96, 40, 10000.0f},
                                           ShapeCase{true, 1, 128, 64, 64, 1, 1.5f}));

struct LegacyCase {
  uint32_t bits;
  size_t length;
  size_t layerBytes;
};

class TeacherLegacyTest : public TeacherModelLoaderTest, public ::testing::WithParamInterface<LegacyCase> {};

TEST_P(TeacherLegacyTest, ViewsFollowTheFixedLayout) {
  const LegacyCase& c = GetParam();
  const mw::Bytes bytes = mw::writeLegacyTeacher(c.bits, c.length, 5);
  ModelPtr handle = load(bytes);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(handle->kind, VEXO_TEACHER_KIND_LEGACY);
  const auto* m = static_cast<const VexoLmLegacyModel*>(handle->model);
  const uint8_t* base = m->map;
  EXPECT_EQ(m->map_length, c.length);
  EXPECT_EQ(m->bits, static_cast<int32_t>(c.bits));
  EXPECT_EQ(m->token_scale, 0.01f);
  EXPECT_EQ(m->token_zero, 128.0f);
  EXPECT_EQ(m->token_embedding, base + 20);
  EXPECT_EQ(m->position_scale, 0.02f);
  EXPECT_EQ(m->position_zero, 127.0f);
  EXPECT_EQ(m->position_embedding, base + 3145756);
  EXPECT_EQ(m->input_bias, base + 3211292);

  const bool eight = c.bits == 8;
  for (int l = 0; l < 6; ++l) {
    SCOPED_TRACE(l);
    const VexoLmLegacyLayer& layer = m->layer[l];
    size_t offset = 3212316 + l * c.layerBytes;
    EXPECT_EQ(layer.norm1_gain, base + offset);
    EXPECT_EQ(layer.norm1_bias, base + offset + 1024);
    EXPECT_EQ(layer.norm2_gain, base + offset + 2048);
    EXPECT_EQ(layer.norm2_bias, base + offset + 3072);
    offset += 4096;
    struct {
      const VexoLegacyMatrix& view;
      uint32_t rows, cols;
    } matrices[] = {{layer.qkv, 768, 256}, {layer.attn_out, 256, 256}, {layer.ffn_up, 1024, 256}, {layer.ffn_down, 256, 1024}};
    for (const auto& mat : matrices) {
      const size_t weights = size_t(mat.rows) * mat.cols;
      EXPECT_EQ(mat.view.rows, mat.rows);
      EXPECT_EQ(mat.view.cols, mat.cols);
      EXPECT_EQ(mat.view.bias, base + offset);
      offset += 4 * mat.rows;
      if (eight) {
        EXPECT_EQ(std::memcmp(&mat.view.scale, base + offset, 4), 0);  // random bytes: maybe NaN
        EXPECT_EQ(std::memcmp(&mat.view.zero, base + offset + 4, 4), 0);
        EXPECT_EQ(mat.view.half_scales, nullptr);
        EXPECT_EQ(mat.view.data, base + offset + 8);
        offset += 8 + weights;
      } else {
        EXPECT_EQ(mat.view.scale, 0.0f);
        EXPECT_EQ(mat.view.zero, 0.0f);
        EXPECT_EQ(mat.view.half_scales, base + offset);
        EXPECT_EQ(mat.view.data, base + offset + weights / 16);
        offset += weights / 16 + weights / 2;
      }
    }
    EXPECT_EQ(offset, 3212316 + (l + 1) * c.layerBytes);
  }
  EXPECT_EQ(m->final_gain, base + c.length - 2048);
  EXPECT_EQ(m->final_bias, base + c.length - 1024);
  EXPECT_EQ(m->one_valid, 0);
  EXPECT_EQ(m->multi_count, 0);
  EXPECT_EQ(m->dequant[VEXO_LM61_FFN * VEXO_LM61_DIM - 1], 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Widths, TeacherLegacyTest,
                         ::testing::Values(LegacyCase{8, mw::kLegacyLength8, 799776},
                                           LegacyCase{4, mw::kLegacyLength4, 455680}));

// The writer's block scales must be the halves the kernels decode.
TEST(ModelWriterTest, HalfConversionRoundsToNearest) {
  const struct {
    float value;
    uint16_t half;
  } cases[] = {{1.0f, 0x3c00}, {0.5f, 0x3800}, {-2.0f, 0xc000}, {65504.0f, 0x7bff}, {1e6f, 0x7c00},
               {6.103515625e-05f, 0x0400}, {5.9604645e-08f, 0x0001}, {0.0f, 0x0000},
               {1.0f + 1.0f / 2048, 0x3c00}, {1.0f + 3.0f / 2048, 0x3c02}, {0.0999755859375f, 0x2e66}};
  for (const auto& c : cases) EXPECT_EQ(mw::toHalf(c.value), c.half) << c.value;
}

}  // namespace
}  // namespace vexo::test
