// The trained networks the application ships, as the build stages them
// beside the vocabulary and lexicon it makes from Rime's data: the engine
// scores them as PyTorch did (tools/training/check_*_export.py read the
// same files), and they read the vocabulary the build made (a model trained
// on other ids would score real words no better than their reversals).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/TeacherReferenceScores.h"
#include "models/ChineseText.h"
#include "models/ModelVocabulary.h"
#include "vexo_modelengine.h"

namespace vexo::test {
namespace {

namespace fs = std::filesystem;

const fs::path kModels = fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models";
const fs::path kReference = fs::path(VEXO_TEST_DATA_DIR) / "models";

TEST(ShippedModelsTest, TeacherScoresAsPyTorchDid) {
  expectTeacherMatchesReference(kModels / "ContextTeacher.bin", kReference / "ContextTeacher.scores.json");
}

TEST(ShippedModelsTest, TeacherPrefersWordsToTheirReversals) {
  const auto vocabulary = ModelVocabulary::read(kModels / ModelVocabulary::kFileName);
  ASSERT_TRUE(vocabulary);
  VexoTeacherModel* model = vexo_lm_load((kModels / "ContextTeacher.bin").c_str());
  ASSERT_NE(model, nullptr);
  const int32_t start = ModelVocabulary::kStartId;
  for (const char* word : {"计算机", "文件系统", "我们", "配置文件", "中国人民", "打开窗口"}) {
    std::vector<int32_t> ids;
    for (char32_t c : scalarsOf(word)) ids.push_back(vocabulary->id(c).value_or(ModelVocabulary::kUnknownId));
    const std::vector<int32_t> reversed(ids.rbegin(), ids.rend());
    std::vector<int32_t> both = ids;
    both.insert(both.end(), reversed.begin(), reversed.end());
    const int32_t lengths[2] = {static_cast<int32_t>(ids.size()), static_cast<int32_t>(ids.size())};
    VexoContextTeacherStats stats[2];
    ASSERT_EQ(vexo_lm_score_candidates(model, &start, 1, both.data(), lengths, 2, ids.size(), stats), 1);
    // A gap of one unit before the score scale (0.45) folded into the file.
    EXPECT_GT(stats[0].avg, stats[1].avg + 0.45f) << word;
  }
  vexo_lm_free(model);
}

}  // namespace
}  // namespace vexo::test
