// A schema's spelling algebra: only the speller's algebra list is read, and
// erase, derive and xform shape the spellings as Rime's speller does, while
// the generator's one code per syllable takes the xform rules alone.
#include "DoublePinyinRules.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexo::test {
namespace {

using modelgen::DoublePinyinRules;

// The translator's preedit rules after the list look like algebra rules and
// must not be taken for them.
constexpr const char* kSchema = R"(speller:
  alphabet: zyxwvutsrqponmlkjihgfedcba
  algebra:
    - erase/^xx$/
    # - xform/^j/Q/
    - derive/^([jq])u$/$1v/
    - xform/^zh/V/
    - abbrev/^(.).+$/$1/
    - xform/ang$/H/
    - xlit/VH/vh/
translator:
  preedit_format:
    - xform/a/Z/
)";

TEST(DoublePinyinRulesTest, AppliesTheAlgebraLikeTheSpeller) {
  const DoublePinyinRules rules = DoublePinyinRules::fromSchemaText(kSchema);
  EXPECT_EQ(rules.size(), 4u);
  const struct {
    const char* pinyin;
    std::string code;
    std::vector<std::string> spellings;
  } cases[] = {
      {"zhang", "vh", {"vh"}},    // xforms in order, then lowercased; no abbreviation
      {"ju", "ju", {"ju", "jv"}},  // derive keeps the spelling and adds one
      {"qu", "qu", {"qu", "qv"}},
      {"xx", "xx", {}},            // erased, but the plain code ignores erase
      {"a", "a", {"a"}},           // the preedit rule is not read
      {"zhu", "vu", {"vu"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pinyin);
    EXPECT_EQ(rules.apply(c.pinyin), c.code);
    EXPECT_EQ(rules.spellings(c.pinyin), c.spellings);
  }
}

TEST(DoublePinyinRulesTest, RefusesSchemasWithoutUsableRules) {
  EXPECT_THROW(DoublePinyinRules::fromSchemaText("speller:\n  alphabet: abc\n"), std::runtime_error);
  EXPECT_THROW(DoublePinyinRules::fromSchemaText("speller:\n  algebra:\n    - xlit/A/a/\n"), std::runtime_error);
  EXPECT_THROW(DoublePinyinRules::fromSchemaText("speller:\n  algebra:\n    - xform/([a/b/\n"), std::regex_error);
  EXPECT_THROW(DoublePinyinRules::fromSchema("/nonexistent/double_pinyin.schema.yaml"), std::runtime_error);
}

}  // namespace
}  // namespace vexo::test
