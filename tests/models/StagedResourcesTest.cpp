// The resources the build stages beside the application: copies of the
// source tree's resources and the model files made from Debian's Rime data.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "kit/TempDir.h"
#include "models/ChineseText.h"
#include "models/ExactSentenceDecoder.h"
#include "models/ModelVocabulary.h"
#include "vexo_modelengine.h"

namespace vexo::test {
namespace {

namespace fs = std::filesystem;

const fs::path kStaged = VEXO_STAGED_RESOURCES_DIR;
const fs::path kSource = fs::path(VEXO_SOURCE_DIR) / "vexo_companion" / "resources";

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(StagedResourcesTest, SourceResourcesAreCopied) {
  for (const auto& entry : fs::recursive_directory_iterator(kSource)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), kSource);
    EXPECT_EQ(readAll(kStaged / relative), readAll(entry.path())) << relative;
  }
}

TEST(StagedResourcesTest, ModelsAreTheFilesMadeFromRimeDataAndTheTrainedTeacher) {
  // The trained teacher ships among the source resources; no decoder
  // network does: the one trained did not beat Rime's own sentences.
  std::set<std::string> expected = namesIn(kSource / "Models");
  expected.insert({"phonetic.bin", "characters.bin", ExactSentenceDecoder::kLexiconFileName, ModelVocabulary::kFileName,
                   "vexo_ipc.so"});
  EXPECT_EQ(namesIn(kStaged / "Models"), expected);

  std::string failure;
  EXPECT_EQ(ExactSentenceDecoder::create(kStaged / "Models", &failure), nullptr);
  EXPECT_EQ(failure, ExactSentenceDecoder::kDecoderFileName);

  VexoKeyRecoveryContext* recovery = vexo_keyrec_create((kStaged / "Models" / "phonetic.bin").c_str(),
                                                         (kStaged / "Models" / "characters.bin").c_str());
  EXPECT_NE(recovery, nullptr);
  vexo_keyrec_destroy(recovery);
}

// What the models installer copies into the input method's "lua" folder.
TEST(StagedResourcesTest, ModelsFilterAndItsModuleAreStagedTogether) {
  EXPECT_TRUE(readAll(kStaged / "Models" / "vexo_models.lua").starts_with("-- Vexo Companion Models\n"));
  EXPECT_EQ(readAll(kStaged / "Models" / "vexo_ipc.so"), readAll(VEXO_IPC_MODULE));
}

TEST(StagedResourcesTest, VocabularyGivesEachCharacterTheLexiconsId) {
  const fs::path models = kStaged / "Models";
  // The teacher takes the vocabulary only at exactly this size.
  EXPECT_EQ(fs::file_size(models / ModelVocabulary::kFileName), 85613u);
  const auto vocabulary = ModelVocabulary::read(models / ModelVocabulary::kFileName);
  ASSERT_TRUE(vocabulary);
  const auto& tokens = vocabulary->tokens();
  for (int32_t id : {ModelVocabulary::kPadId, ModelVocabulary::kUnknownId, ModelVocabulary::kStartId}) {
    EXPECT_NE(scalarsOf(tokens[static_cast<size_t>(id)]).size(), 1u) << id;
  }
  // Every other id is one Chinese character of its own.
  for (size_t id = 3; id < tokens.size(); ++id) {
    const std::u32string scalars = scalarsOf(tokens[id]);
    ASSERT_EQ(scalars.size(), 1u) << id;
    EXPECT_TRUE(isChineseScalar(scalars[0])) << id;
    EXPECT_EQ(vocabulary->id(scalars[0]), static_cast<int32_t>(id)) << id;
  }

  VexoPinyinLexicon* lexicon = vexo_p2h_lexicon_load((models / ExactSentenceDecoder::kLexiconFileName).c_str());
  ASSERT_NE(lexicon, nullptr);
  const struct {
    uint32_t mode;
    std::string keys, text;
    uint8_t spelled;
  } words[] = {
      {VEXO_P2H_MODE_FULL_PINYIN, "nihao", "你好", 1},  {VEXO_P2H_MODE_FULL_PINYIN, "nihao", "好你", 0},
      {VEXO_P2H_MODE_FULL_PINYIN, "zhongguo", "中国", 1}, {VEXO_P2H_MODE_XIAOHE, "vsgo", "中国", 1},
      {VEXO_P2H_MODE_XIAOHE, "nihc", "你好", 1},        {VEXO_P2H_MODE_FULL_PINYIN, "lvse", "绿色", 1},
      {VEXO_P2H_MODE_FULL_PINYIN, "zhongguo", "中华", 0},
  };
  for (const auto& w : words) {
    std::vector<int32_t> ids;
    for (char32_t c : scalarsOf(w.text)) ids.push_back(vocabulary->id(c).value_or(-1));
    EXPECT_EQ(vexo_p2h_lexicon_check(lexicon, w.mode, w.keys.data(), w.keys.size(), ids.data(), ids.size()),
              w.spelled)
        << w.keys << " " << w.text;
  }
  vexo_p2h_lexicon_free(lexicon);
}

}  // namespace
}  // namespace vexo::test
