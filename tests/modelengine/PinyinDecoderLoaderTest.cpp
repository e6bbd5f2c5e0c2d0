// Pinyin decoder files: header rules, the exact file length, and the views,
// tables and working memory a loaded decoder holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "ModelVectors.h"
#include "PinyinTestFiles.h"

namespace vexo::test {
namespace {

mw::DecoderShape decoderShape8() { return {}; }
mw::DecoderShape decoderShape4() {
  mw::DecoderShape s;
  s.fourBit = true;
  s.bits = 4;
  return s;
}

mw::Bytes decoder(mw::DecoderShape s, const std::function<void(mw::DecoderShape&)>& change = {}) {
  if (change) change(s);
  return mw::writeDecoder(s, 5);
}

// The file length the header implies, worked out from the format's blocks
// independently of the writer.
uint64_t impliedLength(const mw::DecoderShape& s) {
  const uint64_t C = s.dim, D = s.kvDim, F = s.ffnDim, G = static_cast<uint64_t>(s.sourceVocab),
                 H = static_cast<uint64_t>(s.targetVocab), Le = static_cast<uint64_t>(s.encoderLayers),
                 Ld = s.decoderLayers;
  auto M = [&](uint64_t rows, uint64_t cols) { return s.fourBit ? 18 * rows * cols / 32 : 4 * rows + rows * cols; };
  return 48 + 4 * G * C + Le * (8 * C + M(C + 2 * D, C) + M(C, C) + M(2 * F, C) + M(C, F)) + 4 * C +
         (4 * H + H * C) + Ld * (12 * C + M(C + 2 * D, C) + 3 * M(C, C) + M(2 * D, C) + M(2 * F, C) + M(C, F)) +
         4 * C + 4 * H;
}

struct DecoderFileCase {
  const char* what;
  std::function<mw::Bytes()> make;
  bool accepted;
};

const float kDecoderInf = std::numeric_limits<float>::infinity();
const float kDecoderNaN = std::numeric_limits<float>::quiet_NaN();

const DecoderFileCase kDecoderFiles[] = {
    {"VEXOP2H1", [] { return decoder(decoderShape8()); }, true},
    {"VEXOP2H4", [] { return decoder(decoderShape4()); }, true},
    {"VEXOP2H1 with bits 4", [] { return decoder(decoderShape8(), [](auto& s) { s.bits = 4; }); }, false},
    {"VEXOP2H4 with bits 8", [] { return decoder(decoderShape4(), [](auto& s) { s.bits = 8; }); }, false},
    {"VEXOP2H4 ffn 80", [] { return decoder(decoderShape4(), [](auto& s) { s.ffnDim = 80; }); }, false},
    {"VEXOP2H1 ffn 80", [] { return decoder(decoderShape8(), [](auto& s) { s.ffnDim = 80; }); }, true},
    {"ffn 1536", [] { return decoder(decoderShape8(), [](auto& s) { s.ffnDim = 1536; }); }, true},
    {"ffn 1537", [] { return decoder(decoderShape8(), [](auto& s) { s.ffnDim = 1537; }); }, false},
    {"ffn 63", [] { return decoder(decoderShape8(), [](auto& s) { s.ffnDim = 63; }); }, false},
    {"width 192 kv 128", [] { return decoder(decoderShape8(), [](auto& s) { s.dim = 192; s.kvDim = 128; }); }, false},
    {"width 256 kv 128", [] { return decoder(decoderShape8(), [](auto& s) { s.dim = 256; s.kvDim = 128; }); }, true},
    {"width 192 kv 64", [] { return decoder(decoderShape8(), [](auto& s) { s.dim = 192; s.kvDim = 64; }); }, true},
    {"width 96", [] { return decoder(decoderShape8(), [](auto& s) { s.dim = 96; }); }, false},
    {"width 576", [] { return decoder(decoderShape8(), [](auto& s) { s.dim = 576; s.kvDim = 64; }); }, false},
    {"kv 320", [] { return decoder(decoderShape8(), [](auto& s) { s.dim = 320; s.kvDim = 320; }); }, false},
    {"kv 32", [] { return decoder(decoderShape8(), [](auto& s) { s.kvDim = 32; }); }, false},
    {"head 32", [] { return decoder(decoderShape8(), [](auto& s) { s.headDim = 32; }); }, false},
    {"8 encoder layers", [] { return decoder(decoderShape8(), [](auto& s) { s.encoderLayers = 8; }); }, true},
    {"9 encoder layers", [] { return decoder(decoderShape8(), [](auto& s) { s.encoderLayers = 9; }); }, false},
    {"0 encoder layers", [] { return decoder(decoderShape8(), [](auto& s) { s.encoderLayers = 0; }); }, false},
    {"negative encoder layers", [] { auto b = decoder(decoderShape8()); mw::patchU32(b, 12, 0xffffffffu); return b; }, false},
    {"6 decoder layers", [] { return decoder(decoderShape8(), [](auto& s) { s.decoderLayers = 6; }); }, true},
    {"7 decoder layers", [] { return decoder(decoderShape8(), [](auto& s) { s.decoderLayers = 7; }); }, false},
    {"0 decoder layers", [] { return decoder(decoderShape8(), [](auto& s) { s.decoderLayers = 0; }); }, false},
    {"source vocabulary 1", [] { return decoder(decoderShape8(), [](auto& s) { s.sourceVocab = 1; }); }, true},
    {"source vocabulary 0", [] { return decoder(decoderShape8(), [](auto& s) { s.sourceVocab = 0; }); }, false},
    {"source vocabulary -1", [] { return decoder(decoderShape8(), [](auto& s) { s.sourceVocab = -1; }); }, false},
    // The search reads the end id 12289: a smaller vocabulary is refused.
    {"target vocabulary 12289", [] { return decoder(decoderShape8(), [](auto& s) { s.targetVocab = 12289; }); }, false},
    {"target vocabulary 1", [] { return decoder(decoderShape8(), [](auto& s) { s.targetVocab = 1; }); }, false},
    {"target vocabulary 0", [] { return decoder(decoderShape8(), [](auto& s) { s.targetVocab = 0; }); }, false},
    {"target vocabulary 12291", [] { return decoder(decoderShape8(), [](auto& s) { s.targetVocab = 12291; }); }, true},
    {"theta 0", [] { return decoder(decoderShape8(), [](auto& s) { s.theta = 0.0f; }); }, false},
    {"theta -1", [] { return decoder(decoderShape8(), [](auto& s) { s.theta = -1.0f; }); }, false},
    {"theta inf", [] { return decoder(decoderShape8(), [](auto& s) { s.theta = kDecoderInf; }); }, false},
    {"theta NaN", [] { return decoder(decoderShape8(), [](auto& s) { s.theta = kDecoderNaN; }); }, false},
    {"theta 1", [] { return decoder(decoderShape8(), [](auto& s) { s.theta = 1.0f; }); }, true},
    {"VEXOP2H1 one byte more", [] { auto b = decoder(decoderShape8()); mw::append(b, 1); return b; }, false},
    {"VEXOP2H1 one byte less", [] { auto b = decoder(decoderShape8()); mw::truncate(b, 1); return b; }, false},
    {"VEXOP2H4 one byte more", [] { auto b = decoder(decoderShape4()); mw::append(b, 1); return b; }, false},
    {"VEXOP2H4 one byte less", [] { auto b = decoder(decoderShape4()); mw::truncate(b, 1); return b; }, false},
    {"header only", [] { auto b = decoder(decoderShape8()); b.resize(48); return b; }, false},
    {"47 bytes", [] { auto b = decoder(decoderShape8()); b.resize(47); return b; }, false},
    {"empty file", [] { return mw::Bytes{}; }, false},
    {"unknown magic", [] { auto b = decoder(decoderShape8()); b[7] = '2'; return b; }, false},
    {"teacher magic", [] { auto b = decoder(decoderShape8()); std::memcpy(b.data(), "VEXOLM62", 8); return b; }, false},
};

TEST(PinyinDecoderLoaderTest, AcceptsExactlyTheValidFiles) {
  PinyinFiles files;
  for (const DecoderFileCase& c : kDecoderFiles) {
    SCOPED_TRACE(c.what);
    const size_t descriptors = openDescriptors();
    DecoderPtr d = files.decoder(c.make());
    EXPECT_EQ(d != nullptr, c.accepted);
    EXPECT_EQ(mapped(files.decoderPath()), c.accepted);
    d.reset();
    EXPECT_FALSE(mapped(files.decoderPath()));
    EXPECT_EQ(openDescriptors(), descriptors);
  }
}

TEST(PinyinDecoderLoaderTest, FileLengthIsWhatTheHeaderImplies) {
  const mw::DecoderShape shapes[] = {
      decoderShape8(),
      [] { auto s = decoderShape4(); s.encoderLayers = 3; s.decoderLayers = 2; s.dim = 128; s.ffnDim = 96; return s; }(),
      [] { auto s = decoderShape8(); s.encoderLayers = 2; s.decoderLayers = 3; s.dim = 256; s.kvDim = 128; s.ffnDim = 80;
           s.sourceVocab = 50; s.targetVocab = 12300; return s; }(),
  };
  PinyinFiles files;
  for (const auto& s : shapes) {
    SCOPED_TRACE(s.dim);
    const mw::Bytes bytes = mw::writeDecoder(s, 1);
    ASSERT_EQ(bytes.size(), impliedLength(s));
    EXPECT_NE(files.decoder(bytes), nullptr);
  }
}

TEST(PinyinDecoderLoaderTest, EveryCutOfAValidFileIsRefused) {
  PinyinFiles files;
  for (bool fourBit : {false, true}) {
    mw::DecoderShape s = fourBit ? decoderShape4() : decoderShape8();
    s.encoderLayers = 2;
    s.decoderLayers = 2;
    const mw::Bytes whole = mw::writeDecoder(s, 3);
    // Steps that land in every block, including the last bytes.
    for (size_t length = 0; length < whole.size(); length += length < 4096 ? 61 : 8191) {
      SCOPED_TRACE(length);
      EXPECT_EQ(files.decoder(mw::Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length))), nullptr);
    }
    for (size_t cut = 1; cut <= 8; ++cut) {
      mw::Bytes b = whole;
      mw::truncate(b, cut);
      EXPECT_EQ(files.decoder(b), nullptr);
    }
  }
}

TEST(PinyinDecoderLoaderTest, MissingPathsAndNullAreRefused) {
  PinyinFiles files;
  EXPECT_EQ(vexo_p2h_load(nullptr), nullptr);
  EXPECT_EQ(vexo_p2h_load((files.dir() / "absent.bin").c_str()), nullptr);
  EXPECT_EQ(vexo_p2h_load(files.dir().path().c_str()), nullptr);
  const std::string fifo = (files.dir() / "fifo.bin").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(vexo_p2h_load(fifo.c_str()), nullptr);  // without waiting for a writer
  vexo_p2h_free(nullptr);
  EXPECT_EQ(vexo_p2h_output_vocab_size(nullptr), 0);
}

using vexo::modelengine::weightAt;

class PinyinDecoderShapeTest : public ::testing::TestWithParam<mw::DecoderShape> {};

TEST_P(PinyinDecoderShapeTest, ViewsPointAtTheWrittenBlocks) {
  const mw::DecoderShape& s = GetParam();
  mw::DecoderOffsets at;
  const mw::Bytes bytes = mw::writeDecoder(s, 9, &at);
  PinyinFiles files;
  DecoderPtr d = files.decoder(bytes);
  ASSERT_NE(d, nullptr);
  const VexoPinyinDecoder& m = *d;
  EXPECT_EQ(vexo_p2h_output_vocab_size(&m), s.targetVocab);
  EXPECT_EQ(m.map_length, bytes.size());
  EXPECT_EQ(m.bits, s.fourBit ? 4 : 8);
  EXPECT_EQ(m.heads, static_cast<int32_t>(s.dim / 64));
  EXPECT_EQ(m.kv_heads, static_cast<int32_t>(s.kvDim / 64));
  EXPECT_EQ(m.group, static_cast<int32_t>(s.dim / s.kvDim));
  EXPECT_EQ(m.source_length, 0);
  EXPECT_EQ(m.matmul.batch_limit, 4);
  EXPECT_EQ(m.matmul.tile, m.tile);
  EXPECT_EQ(m.matmul.tile_cols, static_cast<int32_t>(std::max(s.dim, s.ffnDim)));

  auto offset = [&](const void* p) { return static_cast<size_t>(static_cast<const uint8_t*>(p) - m.map); };
  EXPECT_EQ(offset(m.source_embedding), at.sourceEmbedding);
  for (int32_t l = 0; l < s.encoderLayers; ++l) {
    EXPECT_EQ(offset(m.encoder[l].attn_norm), at.encoderLayers[l]);
    EXPECT_EQ(m.encoder[l].wqkv.rows, static_cast<int32_t>(s.dim + 2 * s.kvDim));
    EXPECT_EQ(m.encoder[l].w_down.cols, static_cast<int32_t>(s.ffnDim));
    EXPECT_EQ(m.encoder[l].wqkv.blocks != nullptr, s.fourBit);
  }
  EXPECT_EQ(offset(m.encoder_norm), at.encoderNorm);
  EXPECT_EQ(offset(m.target.scales), at.targetScales);
  EXPECT_EQ(offset(m.target.data), at.targetData);
  EXPECT_EQ(m.target.rows, s.targetVocab);
  // A matrix starts with its row scales (8-bit) or its blocks (4-bit).
  auto start = [&](const VexoQuantMatrix& q) { return offset(q.blocks != nullptr ? q.blocks : q.scales); };
  for (uint32_t l = 0; l < s.decoderLayers; ++l) {
    const mw::DecoderLayerOffsets& layer = at.decoderLayers[l];
    EXPECT_EQ(offset(m.decoder[l].self_norm), layer.selfNorm);
    EXPECT_EQ(start(m.decoder[l].self_qkv), layer.selfQkv);
    EXPECT_EQ(start(m.decoder[l].self_o), layer.selfOut);
    EXPECT_EQ(offset(m.decoder[l].cross_norm), layer.crossNorm);
    EXPECT_EQ(start(m.decoder[l].cross_q), layer.crossQuery);
    EXPECT_EQ(start(m.decoder[l].cross_kv), layer.crossKeyValue);
    EXPECT_EQ(start(m.decoder[l].cross_o), layer.crossOut);
    EXPECT_EQ(offset(m.decoder[l].ffn_norm), layer.ffnNorm);
    EXPECT_EQ(start(m.decoder[l].w_gate_up), layer.gateUp);
    EXPECT_EQ(start(m.decoder[l].w_down), layer.down);
    EXPECT_EQ(m.decoder[l].cross_kv.rows, static_cast<int32_t>(2 * s.kvDim));
    EXPECT_EQ(m.decoder[l].cross_q.rows, static_cast<int32_t>(s.dim));
  }
  EXPECT_EQ(offset(m.decoder_norm), at.decoderNorm);
  EXPECT_EQ(offset(m.output_bias), at.outputBias);
  EXPECT_EQ(weightAt(m.output_bias, s.targetVocab - 1), weightAt(bytes.data(), (at.end - 4) / 4));

  for (int p : {0, 1, 63, 127})
    for (int i : {0, 1, 31}) {
      const double angle = p / std::pow(static_cast<double>(s.theta), 2.0 * i / 64.0);
      EXPECT_FLOAT_EQ(m.rope_cos[p][i], static_cast<float>(std::cos(angle)));
      EXPECT_FLOAT_EQ(m.rope_sin[p][i], static_cast<float>(std::sin(angle)));
    }
  // Every scratch area fits its widest use: the last one ends the allocation.
  const size_t c = s.dim, f = s.ffnDim;
  EXPECT_EQ(static_cast<size_t>(m.tile - m.buffers) + 256 * std::max(c, f), m.buffer_floats);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PinyinDecoderShapeTest,
                         ::testing::Values(mw::DecoderShape{},
                                           mw::DecoderShape{true, 4, 2, 3, 128, 64, 64, 96, 50, 12290, 500.0f},
                                           mw::DecoderShape{false, 8, 1, 2, 256, 128, 64, 80, 43, 12300, 10000.0f}),
                         [](const auto& info) {
                           const mw::DecoderShape& s = info.param;
                           return std::string(s.fourBit ? "Int4" : "Int8") + "Width" + std::to_string(s.dim) + "Layers" +
                                  std::to_string(s.encoderLayers) + "x" + std::to_string(s.decoderLayers);
                         });

}  // namespace
}  // namespace vexo::test
