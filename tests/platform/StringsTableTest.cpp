#include <gtest/gtest.h>

#include "platform/Bundle.h"

namespace vexo {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

struct ParseCase {
  const char* name;
  std::string_view text;
  std::optional<Table> expected;  // nullopt: malformed
};

const ParseCase kCases[] = {
    {"empty", "", Table{}},
    {"only_space_and_comments", " \n/* a */ // b\n\t", Table{}},
    {"quoted_pair", R"("Cancel" = "Abbrechen";)", Table{{"Cancel", "Abbrechen"}}},
    {"spacing_free", "\"a\"=\"b\";\"c\"=\"d\";", Table{{"a", "b"}, {"c", "d"}}},
    {"comments_everywhere", "/* header */\n\"a\" /* k */ = // line\n \"b\" /* v */ ; // end\n/**/",
     Table{{"a", "b"}}},
    {"comment_markers_inside_string", R"("a" = "/* not a comment */ // nor this";)",
     Table{{"a", "/* not a comment */ // nor this"}}},
    {"simple_escapes", R"("q\"k" = "a\\b\nc\td\re";)", Table{{"q\"k", "a\\b\nc\td\re"}}},
    {"unknown_escape_is_literal", R"("a" = "\q\'";)", Table{{"a", "q'"}}},
    {"octal_escapes", R"("a" = "\101\0z";)", Table{{"a", std::string("A\0z", 3)}}},
    {"octal_above_ascii", R"("a" = "\200";)", std::nullopt},
    {"bmp_unicode_escape", R"("a" = "\U4E2D\u6587";)", Table{{"a", "中文"}}},
    {"surrogate_pair", R"("a" = "x\UD83D\UDE00y";)", Table{{"a", "x\xF0\x9F\x98\x80y"}}},
    {"lone_high_surrogate", R"("a" = "\UD83Dx";)", std::nullopt},
    {"high_then_non_low", R"("a" = "\UD83D\U0041";)", std::nullopt},
    {"lone_low_surrogate", R"("a" = "\UDE00";)", std::nullopt},
    {"short_unicode_escape", R"("a" = "\U12";)", std::nullopt},
    {"non_hex_unicode_escape", R"("a" = "\U12G4";)", std::nullopt},
    {"raw_utf8", "\"键\" = \"値 😀\";", Table{{"键", "値 😀"}}},
    {"raw_newline_in_string", "\"a\" = \"line1\nline2\";", Table{{"a", "line1\nline2"}}},
    {"unquoted_tokens", "menu.quit-1 = Quit_All;\nkey = \"v\";",
     Table{{"menu.quit-1", "Quit_All"}, {"key", "v"}}},
    {"key_stands_for_itself", R"("OK"; "a" = "b";)", Table{{"OK", "OK"}, {"a", "b"}}},
    {"duplicate_last_wins", R"("a" = "1"; "a" = "2";)", Table{{"a", "2"}}},
    {"empty_strings", R"("" = "";)", Table{{"", ""}}},
    {"bom", "\xEF\xBB\xBF\"a\" = \"b\";", Table{{"a", "b"}}},
    {"bom_twice", "\xEF\xBB\xBF\xEF\xBB\xBF\"a\" = \"b\";", std::nullopt},
    {"missing_semicolon", R"("a" = "b")", std::nullopt},
    {"missing_value", R"("a" = ;)", std::nullopt},
    {"missing_key", R"(= "b";)", std::nullopt},
    {"missing_equals", R"("a" "b";)", std::nullopt},
    {"trailing_key", R"("a" = "b"; "c")", std::nullopt},
    {"unterminated_string", R"("a" = "b;)", std::nullopt},
    {"backslash_at_end", "\"a\" = \"b\\", std::nullopt},
    {"unterminated_comment", "\"a\" = \"b\"; /* open", std::nullopt},
    {"dictionary_value", R"("a" = { "b" = "c"; };)", std::nullopt},
    {"unquoted_punctuation", "a/b = c;", std::nullopt},
    {"invalid_utf8_byte", "\"a\" = \"\xFF\";", std::nullopt},
    {"overlong_utf8", "\"a\" = \"\xC0\xAF\";", std::nullopt},
    {"utf8_encoded_surrogate", "\"a\" = \"\xED\xA0\x80\";", std::nullopt},
    {"truncated_utf8", "\"a\" = \"\xE4\xB8", std::nullopt},
    {"utf16_text", std::string_view("\xFF\xFE\"\0a\0\"\0", 8), std::nullopt},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class StringsTableParse : public testing::TestWithParam<ParseCase> {};

TEST_P(StringsTableParse, MatchesExpectedTable) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parseStringsTable(c.text), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StringsTableParse, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a table exercises each place the parser can run out of
// input: none may read past the end (the sanitizer build checks), and a
// prefix that parses holds only whole entries of the full table.
TEST(StringsTable, EveryPrefixIsRejectedOrHoldsWholeEntries) {
  const std::string text =
      "\xEF\xBB\xBF/* c */ \"k\\\"1\" = \"v\\U4E2D\\UD83D\\UDE00\\101\\n\"; // x\n"
      "unquoted.key = val-1; \"solo\"; \"\xE4\xB8\xAD\" = \"\\q\";";
  const auto full = parseStringsTable(text);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->size(), 4u);
  for (std::size_t length = 0; length < text.size(); ++length) {
    const auto table = parseStringsTable(std::string_view(text).substr(0, length));
    if (!table) continue;
    for (const auto& [key, value] : *table) {
      auto it = full->find(key);
      ASSERT_NE(it, full->end()) << "prefix " << length << " invented key " << key;
      EXPECT_EQ(it->second, value) << "prefix " << length;
    }
  }
}

}  // namespace
}  // namespace vexo
