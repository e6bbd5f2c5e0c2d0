#include "models/ChineseText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace vexo {
namespace {

// The context the teacher reads before a page: the run of at most 8
// Chinese scalars that ends the text.
TEST(ChineseTextTest, TrailingChineseContext) {
  struct Case {
    const char* name;
    std::optional<std::string_view> text;
    std::string_view suffix;
    std::string expected;
  };
  const Case cases[] = {
      {"no text", std::nullopt, "", ""},
      {"empty", "", "", ""},
      {"Latin, then three characters", "said 我们的", "", "我们的"},
      {"eight characters", "一二三四五六七八", "", "一二三四五六七八"},
      {"nine characters keep the last eight", "零一二三四五六七八", "", "一二三四五六七八"},
      {"a Latin word inside the last eight", "一二三ab四五", "", "四五"},
      {"full-width punctuation ends it", "我们的。", "", ""},
      {"U+3400 and U+9FFF are Chinese", "x\u3400\u9fff", "", "\u3400\u9fff"},
      {"U+33FF and U+A000 are not", "\u33ff\ua000", "", ""},
      {"a suffix that ends the text goes first", "我们的ab", "ab", "我们的"},
      {"a suffix that does not end it stays", "我们的ab", "cd", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trailingChineseContext(c.text, c.suffix), c.expected) << c.name;
}

}  // namespace
}  // namespace vexo
