#include "library/learned/LearnedWord.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "foundation/AppError.h"
#include "kit/TempDir.h"
#include "library/learned/LearnedTestWords.h"

namespace vexo {
namespace {

using namespace std::string_literals;

using test::kComposed;
using test::kDecomposed;

// Messages in English whatever the machine's language.
class LearnedWordTest : public ::testing::Test {
  test::ScopedEnv lang_{"LANG", "en_US.UTF-8"};
  test::ScopedEnv language_{"LANGUAGE", std::nullopt};
  test::ScopedEnv lcAll_{"LC_ALL", std::nullopt};
  test::ScopedEnv lcMessages_{"LC_MESSAGES", std::nullopt};
};

TEST_F(LearnedWordTest, ValidateChecksTextThenCode) {
  struct Case {
    std::string label, text, code;
    bool valid;
  };
  const std::string max(4096, 'a');
  const std::string over(4097, 'a');
  const std::string maxHan = std::string(4093, 'a') + "\xE5\xAD\x97";  // 4096 bytes
  const std::vector<Case> cases = {
      {"plain word", "\xE4\xBD\xA0\xE5\xA5\xBD", "ni hao", true},
      {"inner and outer spaces are kept as they are", " a b ", " x ", true},
      {"4096 bytes", max, max, true},
      {"4096 bytes ending in a Han character", maxHan, "x", true},
      {"empty text", "", "x", false},
      {"empty code", "x", "", false},
      {"text of spaces", "   ", "x", false},
      {"code of spaces", "x", "  ", false},
      {"text of ideographic spaces", "\xE3\x80\x80\xE3\x80\x80", "x", false},
      {"text of line breaks and no-break spaces", "\xC2\xA0\xE2\x80\xA8\r\n", "x", false},
      {"TAB in text", "a\tb", "x", false},
      {"TAB in code", "a", "x\ty", false},
      {"LF in text", "a\nb", "x", false},
      {"CR in code", "a", "x\ry", false},
      {"NUL in text", "a\0b"s, "x", false},
      {"NUL in code", "a", "x\0"s, false},
      {"VT in text: the reader splits lines there", "a\vb", "x", false},
      {"FF in code", "a", "x\fy", false},
      {"NEL in text", "a\xC2\x85" "b", "x", false},
      {"LINE SEPARATOR in text", "a\xE2\x80\xA8" "b", "x", false},
      {"PARAGRAPH SEPARATOR in code", "a", "x\xE2\x80\xA9", false},
      {"4097-byte text", over, "x", false},
      {"4097-byte code", "x", over, false},
      {"ill-formed text", "a\xFF", "x", false},
      {"ill-formed code", "a", "\xC0\xAF", false},
      {"code read back as a comment", "a", "#x", false},
      {"code read back as a comment once trimmed", "a", "\xE3\x80\x80#x", false},
      {"# inside a code or a text", "#a#", "x#", true},
  };
  for (const Case& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(LearnedWord::validate(c.text, c.code)) << c.label;
      continue;
    }
    try {
      LearnedWord::validate(c.text, c.code);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), "Enter a word and its spelling without tabs or line breaks.")
          << c.label;
    }
  }
}

TEST_F(LearnedWordTest, TrimmedCodeDropsHorizontalSpaceOnly) {
  struct Case {
    std::string field, expected;
  };
  const std::vector<Case> cases = {
      {"ni hao ", "ni hao"},
      {" \t ni hao\t ", "ni hao"},
      {"\xE3\x80\x80" "ni" "\xE3\x80\x80", "ni"},        // ideographic space
      {"\xC2\xA0" "a" "\xE2\x80\x83", "a"},             // no-break space, em space
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},         // zero-width space is not white space
      {"a\n", "a\n"},                                   // a line break is not trimmed
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LearnedWord::trimmedCode(c.field), c.expected) << c.field;
}

TEST_F(LearnedWordTest, DoubleValueReadsWholeStrtodNumbersOnly) {
  struct Case {
    std::string text;
    std::optional<double> expected;  // NaN stands for "a NaN"
  };
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  const std::vector<Case> cases = {
      {"1", 1.0},
      {"0.25", 0.25},
      {"1e-05", 1e-05},
      {"4e-08", 4e-08},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E3", 1000.0},
      {"0x1p-2", 0.25},
      {"0X.8", 0.5},
      {"-2", -2.0},
      {"inf", inf},
      {"-Infinity", -inf},
      {"nan", nan},
      {"NAN(123)", nan},
      {"1e999", inf},
      {"1e-400", 0.0},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"\t1", std::nullopt},
      {"\n1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"1,5", std::nullopt},
      {"1\0"s, std::nullopt},
      {"\0" "1"s, std::nullopt},
      {"e5", std::nullopt},
      {"-", std::nullopt},
      {"0x", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<double> value = doubleValue(c.text);
    ASSERT_EQ(value.has_value(), c.expected.has_value()) << c.text;
    if (!value) continue;
    if (std::isnan(*c.expected)) {
      EXPECT_TRUE(std::isnan(*value)) << c.text;
    } else {
      EXPECT_EQ(*value, *c.expected) << c.text;
    }
  }
  std::optional<double> negativeZero = doubleValue("-0");
  ASSERT_TRUE(negativeZero);
  EXPECT_TRUE(std::signbit(*negativeZero));
}

TEST_F(LearnedWordTest, IdentityAndOrderFollowNfc) {
  LearnedWord composed{"e", "caf" + kComposed, 1, 0.5, 3};
  LearnedWord decomposed{"e", "caf" + kDecomposed, 1, 0.5, 3};
  EXPECT_EQ(composed.id(), "e\tcaf" + kComposed);
  EXPECT_EQ(composed, decomposed);
  EXPECT_FALSE(LearnedWord::sortsBefore(composed, decomposed));
  EXPECT_FALSE(LearnedWord::sortsBefore(decomposed, composed));

  LearnedWord other = composed;
  other.weight = 0.25;
  EXPECT_NE(composed, other);
  other = composed;
  other.tick = 4;
  EXPECT_NE(composed, other);
  other = composed;
  other.code = "E";
  EXPECT_NE(composed, other);

  // Code point order of the ids: TAB sorts before space, so a code sorts
  // before its own extension; "Z" < "a" < "é" whichever way é is spelt; the
  // decomposed "e" + accent must not sort before "f" as its bytes would.
  const std::vector<std::pair<LearnedWord, LearnedWord>> ascending = {
      {{"a", "x"}, {"a b", "x"}},
      {{"Z", "x"}, {"a", "x"}},
      {{"a", "x"}, {kDecomposed, "x"}},
      {{"f", "x"}, {kDecomposed, "x"}},
      {{"a", "x"}, {"a", "y"}},
  };
  for (const auto& [low, high] : ascending) {
    EXPECT_TRUE(LearnedWord::sortsBefore(low, high)) << low.id() << " < " << high.id();
    EXPECT_FALSE(LearnedWord::sortsBefore(high, low)) << low.id() << " < " << high.id();
  }
}

}  // namespace
}  // namespace vexo
