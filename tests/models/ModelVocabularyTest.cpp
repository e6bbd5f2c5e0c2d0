#include "models/ModelVocabulary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/TempDir.h"

namespace vexo::test {
namespace {

std::vector<std::string> placeholders(std::size_t count = ModelVocabulary::kTokenCount) {
  return std::vector<std::string>(count, "<unused>");
}

std::string tokensJson(const std::vector<std::string>& tokens) { return nlohmann::json{{"tokens", tokens}}.dump(); }

TEST(ModelVocabularyTest, TakesAnObjectWithExactlyTheTokenCountOfTexts) {
  const std::string valid = tokensJson(placeholders());
  std::string withNumber = valid;
  withNumber.replace(withNumber.find("\"<unused>\""), 10, "7");
  std::string illFormed = valid;
  illFormed.replace(illFormed.find("<unused>"), 1, "\xFF");
  const struct {
    const char* name;
    std::string json;
    bool taken;
  } cases[] = {
      {"tokens", valid, true},
      {"padded with white space", valid + std::string(100, ' ') + "\n", true},
      {"other keys ignored", R"({"version": 3, "tokens": )" + nlohmann::json(placeholders()).dump() + "}", true},
      {"one token short", tokensJson(placeholders(ModelVocabulary::kTokenCount - 1)), false},
      {"one token over", tokensJson(placeholders(ModelVocabulary::kTokenCount + 1)), false},
      {"a bare array", nlohmann::json(placeholders()).dump(), false},
      {"no tokens key", R"({"texts": )" + nlohmann::json(placeholders()).dump() + "}", false},
      {"tokens not an array", R"({"tokens": "abc"})", false},
      {"a token that is no text", withNumber, false},
      {"ill-formed UTF-8", illFormed, false},
      {"cut short", valid.substr(0, valid.size() - 1), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModelVocabulary::parse(c.json).has_value(), c.taken) << c.name;
  }
}

TEST(ModelVocabularyTest, OneScalarTextsGiveIdsAndTheLaterEntryWins) {
  std::vector<std::string> tokens = placeholders();
  tokens[3] = "的";
  tokens[4] = "x";
  tokens[5] = "的";       // the same character again: the later id wins
  tokens[6] = "你好";     // two scalars: no id
  tokens[7] = "";         // no scalar: no id
  tokens[8] = "e\xCC\x81";  // one character of two scalars: no id
  const auto vocabulary = ModelVocabulary::parse(tokensJson(tokens));
  ASSERT_TRUE(vocabulary);
  EXPECT_EQ(vocabulary->tokens(), tokens);
  EXPECT_EQ(vocabulary->id(U'的'), 5);
  EXPECT_EQ(vocabulary->id(U'x'), 4);
  EXPECT_EQ(vocabulary->id(U'你'), std::nullopt);
  EXPECT_EQ(vocabulary->id(U'e'), std::nullopt);
  EXPECT_EQ(vocabulary->id(0x301), std::nullopt);
}

TEST(ModelVocabularyTest, ReadsAFileWithinItsLimit) {
  TempDir dir;
  const std::string json = tokensJson(placeholders());
  dir.write("vocab.json", json);
  dir.write("large.json", json + std::string(ModelVocabulary::kReadLimit + 1 - json.size(), ' '));
  dir.write("limit.json", json + std::string(ModelVocabulary::kReadLimit - json.size(), ' '));
  EXPECT_TRUE(ModelVocabulary::read(dir / "vocab.json"));
  EXPECT_TRUE(ModelVocabulary::read(dir / "limit.json"));
  EXPECT_FALSE(ModelVocabulary::read(dir / "large.json"));
  EXPECT_FALSE(ModelVocabulary::read(dir / "missing.json"));
  EXPECT_FALSE(ModelVocabulary::read(dir.path()));
}

}  // namespace
}  // namespace vexo::test
