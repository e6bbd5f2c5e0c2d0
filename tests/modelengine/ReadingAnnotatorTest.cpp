// The one reader of Simplified text that both the training corpus and the
// models' evaluation type with, over Debian's Rime data: polyphones read as
// luna_pinyin's words read them, the segmentation that picks those words,
// and the texts it cannot type.
#include "ReadingAnnotator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "RimeSources.h"

namespace vexo::modelgen {
namespace {

class ReadingAnnotatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    annotator = new ReadingAnnotator(ReadingAnnotator::fromRimeData(RimeDataFiles::in("/usr/share/rime-data")));
  }
  static void TearDownTestSuite() {
    delete annotator;
    annotator = nullptr;
  }

  // The words' lengths, their full-pinyin keys and their Xiaohe keys ("?"
  // for a word without), each joined by spaces; "-" for no reading.
  static std::string read(const std::u32string& text) {
    const auto words = annotator->annotate(text);
    if (!words) return "-";
    std::string lengths, pinyin, xiaohe;
    for (const auto& word : *words) {
      const std::string separator = lengths.empty() ? "" : " ";
      const std::vector<ReadingAnnotator::Word> one{word};
      lengths += separator + std::to_string(word.text.size());
      pinyin += separator + ReadingAnnotator::fullPinyin(one);
      xiaohe += separator + ReadingAnnotator::xiaohe(one).value_or("?");
    }
    return lengths + " / " + pinyin + " / " + xiaohe;
  }

  static inline ReadingAnnotator* annotator = nullptr;
};

TEST_F(ReadingAnnotatorTest, PolyphonesTakeTheReadingOfTheWordTheyAreIn) {
  const struct {
    std::u32string text;
    std::string read;  // word lengths / full pinyin / Xiaohe
  } cases[] = {
      {U"银行", "2 / yinhang / ybhh"},
      {U"行长", "2 / hangzhang / hhvh"},
      {U"长城", "2 / changcheng / ihig"},
      // The words, not the characters: 重 of 重新 is chong, 长 of 很长 chang.
      {U"重新启动计算机", "4 3 / chongxinqidong jisuanji / isxbqids jisrji"},
      {U"长城很长", "2 2 / changcheng henchang / ihig hfih"},
      {U"绿色", "2 / lvse / lvse"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.read);
}

TEST_F(ReadingAnnotatorTest, TextItCannotTypeHasNoReading) {
  EXPECT_FALSE(annotator->annotate(U"他说abc"));  // not all Han
  EXPECT_FALSE(annotator->annotate(U"中，国"));    // punctuation
  EXPECT_TRUE(annotator->annotate(U""));
  EXPECT_TRUE(annotator->annotate(U"")->empty());
  // A syllable the Xiaohe rules give no two-key code.
  const std::vector<ReadingAnnotator::Word> words{{U"中", {"zhong"}}, {U"呣", {"m"}}};
  EXPECT_EQ(ReadingAnnotator::fullPinyin(words), "zhongm");
  EXPECT_EQ(ReadingAnnotator::xiaohe(words), std::nullopt);
}

}  // namespace
}  // namespace vexo::modelgen
