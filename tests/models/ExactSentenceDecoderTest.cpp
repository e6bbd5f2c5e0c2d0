// The exact sentence decoder on rigged model files: a small lexicon and a
// decoder whose raw logits are its output biases, except for one character
// whose logit rises when the decoder's prefix holds the unknown id (so the
// context the decoder was given can be read off the sentence); then on the
// lexicon and vocabulary the build ships.
#include "models/ExactSentenceDecoder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DecoderWriter.h"
#include "LexiconWriter.h"
#include "kit/TempDir.h"
#include "models/RiggedModels.h"
#include "vexo_modelengine.h"

namespace vexo::test {
namespace {

namespace fs = std::filesystem;
namespace mg = vexo::modelgen;
namespace mw = vexo::modelwriter;

constexpr int32_t kTargets = 12290;
constexpr int32_t kJia = 10, kYi = 11, kBing = 12, kDing = 13, kJiaYi = 14, kLatinX = 15;
constexpr float kRaise = 2.0f;

// Ids 10..15: 甲 乙 丙 丁, the two-character text 甲乙 and the Latin "x";
// 戊 has no id.
std::string vocabularyJson() {
  std::vector<std::string> tokens(ModelVocabulary::kTokenCount);
  tokens[0] = "<pad>";
  tokens[1] = "<unk>";
  tokens[2] = "<s>";
  tokens[kJia] = "甲";
  tokens[kYi] = "乙";
  tokens[kBing] = "丙";
  tokens[kDing] = "丁";
  tokens[kJiaYi] = "甲乙";
  tokens[kLatinX] = "x";
  return nlohmann::json{{"tokens", tokens}}.dump();
}

// "abcd" reads 甲乙 (ab, cd) or 丙 in full pinyin, only 甲乙 in Xiaohe; each
// "aaaa" is 丁; "ef", "gh" and "ij" give the two-character token, the Latin
// token and an id past the vocabulary.
mw::Bytes lexicon() {
  return mg::writeLexicon({
      {{"ab", {kJia}}, {"cd", {kYi}}, {"abcd", {kBing}}, {"aaaa", {kDing}}, {"ef", {kJiaYi}}, {"gh", {kLatinX}},
       {"ij", {VEXO_P2H_SEPARATOR_ID}}},
      {{"ab", {kJia}}, {"cd", {kYi}}},
      {},
  });
}

// The int8 matrix at `start` (`rows` scales, then rows x cols bytes): every
// row scale 0, so the matrix maps everything to zero.
void zeroMatrix(mw::Bytes& bytes, size_t start, int32_t rows) {
  for (int32_t r = 0; r < rows; ++r) mw::patchF32(bytes, start + 4 * static_cast<size_t>(r), 0.0f);
}
// Row `row` becomes `value` times the unit vector of column `column`.
void setUnitRow(mw::Bytes& bytes, size_t start, int32_t rows, int32_t cols, int32_t row, int32_t column, float value) {
  mw::patchF32(bytes, start + 4 * static_cast<size_t>(row), value / 127.0f);
  const size_t data = start + 4 * static_cast<size_t>(rows) + static_cast<size_t>(row) * static_cast<size_t>(cols);
  for (int32_t c = 0; c < cols; ++c) bytes[data + static_cast<size_t>(c)] = c == column ? 127 : 0;
}

// Every raw logit is its bias (丙 1, 甲 乙 丁 0, the odd tokens 0.5, the end
// 0), except that 甲's rises by about kRaise when the prefix holds the
// unknown id 1. Only the unknown id's input row is non-zero (the unit vector
// of dimension 0); self-attention adds the mean of its inputs' dimension 0
// to the residual stream, nothing else adds anything, and 甲's output row
// reads dimension 0 of the normalised result (8 when it is not zero).
mw::Bytes contextDecoder() {
  const mw::DecoderShape shape;  // width 64, one layer each, 12290 targets
  const int32_t c = static_cast<int32_t>(shape.dim);
  mw::DecoderOffsets at;
  mw::Bytes bytes = mw::writeDecoder(shape, 7, &at);
  mw::zeroTargetScales(bytes, at, kTargets);
  for (int32_t id = 0; id < kTargets; ++id) mw::setBias(bytes, at, id, -3.0f);
  const std::map<int32_t, float> biases = {{kJia, 0.0f},    {kYi, 0.0f},     {kBing, 1.0f},
                                           {kDing, 0.0f},   {kJiaYi, 0.5f},  {kLatinX, 0.5f},
                                           {VEXO_P2H_SEPARATOR_ID, 0.5f},   {VEXO_P2H_END_OF_SENTENCE_ID, 0.0f}};
  for (const auto& [id, bias] : biases) mw::setBias(bytes, at, id, bias);

  const mw::DecoderLayerOffsets& layer = at.decoderLayers.at(0);
  const int32_t qkvRows = c + 2 * static_cast<int32_t>(shape.kvDim);
  zeroMatrix(bytes, layer.selfQkv, qkvRows);  // zero queries and keys: every position weighs the same
  setUnitRow(bytes, layer.selfQkv, qkvRows, c, c + static_cast<int32_t>(shape.kvDim), 0, 1.0f);  // value 0
  zeroMatrix(bytes, layer.selfOut, c);
  setUnitRow(bytes, layer.selfOut, c, c, 0, 0, 1.0f);
  zeroMatrix(bytes, layer.crossOut, c);
  zeroMatrix(bytes, layer.down, c);
  mw::patchF32(bytes, layer.selfNorm, 1.0f);
  mw::patchF32(bytes, at.decoderNorm, 1.0f);
  setUnitRow(bytes, at.targetScales, kTargets, c, ModelVocabulary::kUnknownId, 0, 1.0f);
  setUnitRow(bytes, at.targetScales, kTargets, c, kJia, 0, kRaise / 8.0f);
  return bytes;
}

void write(const fs::path& path, const mw::Bytes& bytes) { mw::writeFile(path.string(), bytes); }

bool mapped(const fs::path& folder) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(folder.string()) != std::string::npos) return true;
  return false;
}

class ExactSentenceDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write(ModelVocabulary::kFileName, vocabularyJson());
    static const mw::Bytes decoder = contextDecoder();
    write(dir_ / ExactSentenceDecoder::kDecoderFileName, decoder);
    write(dir_ / ExactSentenceDecoder::kLexiconFileName, lexicon());
    decoder_ = ExactSentenceDecoder::create(dir_.path());
    ASSERT_NE(decoder_, nullptr);
  }

  TempDir dir_;
  std::unique_ptr<ExactSentenceDecoder> decoder_;
};

struct DecodeCase {
  const char* name;
  std::string code;
  bool xiaohe;
  std::vector<std::string> candidates;
  std::string flags;
  std::vector<int> positions;
  std::string sentence;
};

void expectDecodes(const ExactSentenceDecoder& decoder, const DecodeCase& c) {
  const ExactSentenceDecoder::Result result = decoder.decode(c.code, c.xiaohe, "", c.candidates, c.flags);
  EXPECT_EQ(result.positions, c.positions) << c.name;
  EXPECT_EQ(result.sentence, c.sentence) << c.name;
}

TEST_F(ExactSentenceDecoderTest, RequestsItRefusesGetNothing) {
  const std::string a64(64, 'a');
  const DecodeCase cases[] = {
      {"one candidate", "abcd", false, {"甲乙"}, "1", {1}, "丙"},
      {"two flags for one candidate", "abcd", false, {"甲乙"}, "11", {}, ""},
      {"one flag for two candidates", "abcd", false, {"甲乙", "丙"}, "1", {}, ""},
      {"no flags, no candidates", "abcd", false, {}, "", {}, ""},
      // Flags count as characters: a mark joins its "1", a Han flag is one.
      {"a flag with a combining mark", "abcd", false, {"甲乙"}, "1\xCC\x81", {}, "丙"},
      {"a Han flag", "abcd", false, {"甲乙"}, "是", {}, "丙"},
      {"3 letters", "abc", false, {"x"}, "1", {}, ""},
      {"4 letters", "aaaa", false, {"丁"}, "1", {1}, "丁"},
      {"64 letters", a64, false, {"丁丁丁丁丁丁丁丁丁丁丁丁丁丁丁丁"}, "1", {1}, "丁丁丁丁丁丁丁丁丁丁丁丁丁丁丁丁"},
      {"65 letters", a64 + "a", false, {"x"}, "1", {}, ""},
      // The engine would read these; the request is refused before it.
      {"an upper-case letter", "abCd", false, {"x"}, "1", {}, ""},
      {"a digit", "abc2", false, {"x"}, "1", {}, ""},
      {"odd Xiaohe", "abcda", true, {"x"}, "1", {}, ""},
      {"even Xiaohe", "abcd", true, {"甲乙", "丙"}, "11", {1}, "甲乙"},
      {"odd full pinyin", "abcda", false, {"x"}, "1", {1}, ""},
  };
  for (const DecodeCase& c : cases) expectDecodes(*decoder_, c);
}

TEST_F(ExactSentenceDecoderTest, FlagsChooseTheCandidatesToAcceptOrCheck) {
  const DecodeCase cases[] = {
      {"2 first accepts without the check", "abcd", false, {"丁"}, "2", {1}, "丙"},
      {"1 checks", "abcd", false, {"丁"}, "1", {}, "丙"},
      {"a later 2 checks", "abcd", false, {"甲乙", "丁", "丙"}, "222", {1, 3}, "丙"},
      {"first 2 then checks", "abcd", false, {"丁", "甲乙", "乙甲"}, "222", {1, 2}, "丙"},
      {"other flags leave candidates out", "abcd", false, {"甲乙", "丙", "甲乙", "丙", "甲乙"}, "0a 1\t", {4}, "丙"},
      // Only all-Chinese texts whose every character has an id are checked.
      {"texts the lexicon cannot judge", "abcd", false, {"ab", "", "戊", "戊甲", "甲乙!", "x"}, "111111",
       {1, 2, 3, 4, 5, 6}, "丙"},
      {"unspellable ones leave a gap", "abcd", false, {"丁", "甲", "甲乙", "乙甲", "丙", "甲乙丙"}, "111111", {3, 5},
       "丙"},
  };
  for (const DecodeCase& c : cases) expectDecodes(*decoder_, c);
}

TEST_F(ExactSentenceDecoderTest, SentenceIsOneChineseCharacterPerDecodedId) {
  const DecodeCase cases[] = {
      {"found", "abcd", false, {"x"}, "1", {1}, "丙"},
      {"a two-character token", "efab", false, {"x"}, "1", {1}, ""},
      {"a Latin token", "ghab", false, {"x"}, "1", {1}, ""},
      {"an id past the vocabulary", "ijab", false, {"x"}, "1", {1}, ""},
      {"nothing spells the code", "zzzz", false, {"x"}, "1", {1}, ""},
  };
  for (const DecodeCase& c : cases) expectDecodes(*decoder_, c);
}

TEST_F(ExactSentenceDecoderTest, ContextIsItsLast16ScalarsWithUnknownOnesAsId1) {
  auto yi = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += "乙";
    return s;
  };
  // 甲乙 wins exactly when the decoder saw the unknown id.
  const struct {
    const char* name;
    std::string context;
    std::string sentence;
  } cases[] = {
      {"no context", "", "丙"},
      {"a known character", "乙", "丙"},
      {"an unknown character", "戊", "甲乙"},
      {"an unknown Latin letter", "乙q", "甲乙"},
      {"unknown 16th from the end", "戊" + yi(15), "甲乙"},
      {"unknown 17th from the end", "戊" + yi(16), "丙"},
      {"a long context", yi(40) + "戊", "甲乙"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoder_->sentence("abcd", false, c.context), std::optional<std::string>(c.sentence)) << c.name;
    EXPECT_EQ(decoder_->decode("abcd", false, c.context, {"x"}, "1").sentence, c.sentence) << c.name;
  }
}

TEST_F(ExactSentenceDecoderTest, TokenIdsLeaveOutScalarsWithoutOne) {
  EXPECT_EQ(decoder_->tokenIDs("甲x戊乙甲乙"), (std::vector<int32_t>{kJia, kLatinX, kYi, kJia, kYi}));
  EXPECT_EQ(decoder_->tokenIDs(""), std::vector<int32_t>{});
}

TEST_F(ExactSentenceDecoderTest, CreationNamesTheFileItCouldNotLoad) {
  const mw::Bytes decoder = contextDecoder();
  mw::Bytes truncated = decoder;
  truncated.pop_back();
  std::vector<std::string> short1(ModelVocabulary::kTokenCount - 1, "");
  const struct {
    const char* name;
    std::string missing;
    std::string vocabulary;
    mw::Bytes decoder;
    mw::Bytes lexicon;
    std::string failure;
  } cases[] = {
      {"no vocabulary", ModelVocabulary::kFileName, "", decoder, lexicon(), ModelVocabulary::kFileName},
      {"12287 tokens", "", nlohmann::json{{"tokens", short1}}.dump(), decoder, lexicon(), ModelVocabulary::kFileName},
      {"no decoder", ExactSentenceDecoder::kDecoderFileName, vocabularyJson(), {}, lexicon(),
       ExactSentenceDecoder::kDecoderFileName},
      {"a decoder one byte short", "", vocabularyJson(), truncated, lexicon(), ExactSentenceDecoder::kDecoderFileName},
      {"no lexicon", ExactSentenceDecoder::kLexiconFileName, vocabularyJson(), decoder, {},
       ExactSentenceDecoder::kLexiconFileName},
      {"a lexicon of two sections", "", vocabularyJson(), decoder, mg::writeLexicon({{}, {}}),
       ExactSentenceDecoder::kLexiconFileName},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(ModelVocabulary::kFileName, c.vocabulary);
    write(dir / ExactSentenceDecoder::kDecoderFileName, c.decoder);
    write(dir / ExactSentenceDecoder::kLexiconFileName, c.lexicon);
    if (!c.missing.empty()) fs::remove(dir / c.missing);
    std::string failure = "stale";
    EXPECT_EQ(ExactSentenceDecoder::create(dir.path(), &failure), nullptr) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name;
    // Whatever loaded before the failure is released.
    EXPECT_FALSE(mapped(dir.path())) << c.name;
  }
  std::string failure = "stale";
  EXPECT_NE(ExactSentenceDecoder::create(dir_.path(), &failure), nullptr);
  EXPECT_EQ(failure, "");
}

TEST_F(ExactSentenceDecoderTest, ReleasesTheModelFilesWhenDestroyed) {
  EXPECT_TRUE(mapped(dir_.path()));
  decoder_.reset();
  EXPECT_FALSE(mapped(dir_.path()));
}

// The shipped lexicon and vocabulary, with a decoder that prefers 你 and 好.
TEST(ExactSentenceDecoderShippedLexiconTest, ChecksAndDecodesRealReadings) {
  const fs::path shipped = fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models";
  TempDir dir;
  fs::copy_file(shipped / ModelVocabulary::kFileName, dir / ModelVocabulary::kFileName);
  fs::copy_file(shipped / ExactSentenceDecoder::kLexiconFileName, dir / ExactSentenceDecoder::kLexiconFileName);
  const auto vocabulary = ModelVocabulary::read(dir / ModelVocabulary::kFileName);
  ASSERT_TRUE(vocabulary);
  write(dir / ExactSentenceDecoder::kDecoderFileName,
        biasDecoder({{vocabulary->id(U'你').value(), 2.0f}, {vocabulary->id(U'好').value(), 2.0f}}));
  const auto decoder = ExactSentenceDecoder::create(dir.path());
  ASSERT_NE(decoder, nullptr);

  const std::vector<std::string> candidates = {"你好", "你", "泥豪", "好你", "中国", "拟好"};
  const DecodeCase cases[] = {
      {"full pinyin", "nihao", false, candidates, "111111", {1, 3, 6}, "你好"},
      {"Xiaohe", "nihc", true, candidates, "111111", {1, 3, 6}, "你好"},
      {"Xiaohe read as full pinyin", "nihc", false, candidates, "111111", {}, ""},
  };
  for (const DecodeCase& c : cases) expectDecodes(*decoder, c);
  EXPECT_EQ(decoder->decode("xian", false, "", {"西安", "先", "西", "仙女"}, "1111").positions,
            (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace vexo::test
