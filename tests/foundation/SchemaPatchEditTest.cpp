// The patch file edit: one line added to the user's text, everything else
// kept, and anything the edit cannot do safely refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "foundation/AppError.h"
#include "foundation/SchemaPatchInstaller.h"
#include "kit/TestInterface.h"
#include "yaml/YamlError.h"
#include "SchemaPatchTables.h"

namespace vexo {
namespace {

constexpr const char* kFilter = "lua_filter@*vexo_models";
constexpr const char* kProcessor = "lua_processor@*vexo_auto_switch";

std::string line(std::string_view indent, std::string_view key = "engine/filters/@next",
                 std::string_view entry = kFilter) {
  return std::string(indent) + "\"" + std::string(key) + "\": " + std::string(entry);
}

enum class Outcome { edited, unchanged, conflict, parseError };

struct Case {
  const char* label;
  std::string text;
  Outcome outcome;
  std::string edited = {};  // for Outcome::edited
  bool processor = false;   // the single-key constants
};

class SchemaPatchEditTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
};

TEST_F(SchemaPatchEditTest, EditTable) {
  const std::string next2 = line("  ");
  const std::string next4 = line("    ");
  const std::string afterLast = line("  ", "engine/filters/@after last");
  const Case cases[] = {
      {"missing file", "patch:\n", Outcome::edited, "patch:\n" + next2 + "\n"},
      {"empty file", "", Outcome::edited, "patch:\n" + next2 + "\n"},
      {"comments only: after the last one, blank lines stay last", "# mine\n# more\n\n\n",
       Outcome::edited, "# mine\n# more\npatch:\n" + next2 + "\n\n\n"},
      {"blank lines only", "\n\n", Outcome::edited, "patch:\n" + next2 + "\n\n\n"},
      {"no patch key: added after the other keys", "menu:\n  page_size: 9\n", Outcome::edited,
       "menu:\n  page_size: 9\npatch:\n" + next2 + "\n"},
      {"CR LF kept throughout", "# c\r\npatch:\r\n  foo: bar\r\n", Outcome::edited,
       "# c\r\npatch:\r\n  foo: bar\r\n" + next2 + "\r\n"},
      {"CR LF in a file without a patch key", "# c\r\n", Outcome::edited,
       "# c\r\npatch:\r\n" + next2 + "\r\n"},
      {"no final line ending: the new last line gets one", "patch:\n  foo: bar", Outcome::edited,
       "patch:\n  foo: bar\n" + next2 + "\n"},
      {"no final line ending after another key: left so", "patch:\n  foo: bar\nmenu: 1",
       Outcome::edited, "patch:\n  foo: bar\n" + next2 + "\nmenu: 1"},
      {"children indented by 4", "patch:\n    foo: bar\n", Outcome::edited,
       "patch:\n    foo: bar\n" + next4 + "\n"},
      {"patch key in column 3 without children", "  patch:\n", Outcome::edited,
       "  patch:\n" + next4 + "\n"},
      {"next root key: before the blank lines that precede it",
       "patch:\n  foo: bar\n\n\nmenu:\n  page_size: 9\n", Outcome::edited,
       "patch:\n  foo: bar\n" + next2 + "\n\n\nmenu:\n  page_size: 9\n"},
      {"patch key after another key", "menu: 1\npatch:\n  foo: bar\n", Outcome::edited,
       "menu: 1\npatch:\n  foo: bar\n" + next2 + "\n"},
      {"document end marker", "patch:\n  foo: bar\n\n...\n# notes\n", Outcome::edited,
       "patch:\n  foo: bar\n" + next2 + "\n\n...\n# notes\n"},
      {"document end marker with a comment", "patch:\n... # end\n", Outcome::edited,
       "patch:\n" + next2 + "\n... # end\n"},
      {"byte-order mark kept", "\xEF\xBB\xBFpatch:\n", Outcome::edited,
       "\xEF\xBB\xBFpatch:\n" + next2 + "\n"},
      {"comment after the patch value", "patch: # later\n", Outcome::edited,
       "patch: # later\n" + next2 + "\n"},

      {"listed in engine/filters", "patch:\n  engine/filters:\n    - simplifier\n    - lua_filter@*vexo_models\n",
       Outcome::unchanged},
      {"listed in engine/filters/+", "patch:\n  engine/filters/+: [lua_filter@*vexo_models]\n",
       Outcome::unchanged},
      {"mapped from @next, quoted", "patch:\n  engine/filters/@next: 'lua_filter@*vexo_models'\n",
       Outcome::unchanged},
      {"mapped from another position", "patch:\n  \"engine/filters/@before 0\": lua_filter@*vexo_models\n",
       Outcome::unchanged},
      {"under another component's key: not ours",
       "patch:\n  engine/translators/@next: lua_filter@*vexo_models\n", Outcome::edited,
       "patch:\n  engine/translators/@next: lua_filter@*vexo_models\n" + next2 + "\n"},
      {"@next taken: @after last", "patch:\n  engine/filters/@next: lua_filter@*other\n",
       Outcome::edited, "patch:\n  engine/filters/@next: lua_filter@*other\n" + afterLast + "\n"},
      {"both keys taken",
       "patch:\n  engine/filters/@next: a\n  \"engine/filters/@after last\": b\n", Outcome::conflict},

      {"patch is a text", "patch: hello\n", Outcome::conflict},
      {"patch is a quoted empty text", "patch: ''\n", Outcome::conflict},
      {"patch is a sequence", "patch:\n  - a\n", Outcome::conflict},
      {"root is a sequence", "- a\n- b\n", Outcome::conflict},
      {"root is a text", "hello\n", Outcome::conflict},
      {"patch: {} on the same line", "patch: {}\n", Outcome::conflict},
      {"patch: ~ on the same line", "patch: ~\n", Outcome::conflict},
      {"flow mapping with pairs", "patch: {foo: bar}\n", Outcome::conflict},
      // Keep-chomping makes the blank lines part of the text: moving them
      // below the new line would change the user's value.
      {"kept trailing lines of a literal", "patch:\n  foo: |+\n    text\n\n", Outcome::conflict},

      {"not UTF-8", "patch:\n  foo: \xFF\n", Outcome::parseError},
      {"repeated key", "patch:\n  foo: 1\n  foo: 2\n", Outcome::parseError},
      {"unclosed flow sequence", "patch: [\n", Outcome::parseError},
      {"second document", "patch:\n---\nfoo: 1\n", Outcome::parseError},

      {"single key at the front", "patch:\n", Outcome::edited,
       "patch:\n" + line("  ", "engine/processors/@before 0", kProcessor) + "\n", true},
      {"single key taken", "patch:\n  \"engine/processors/@before 0\": other\n", Outcome::conflict,
       "", true},
      {"placed elsewhere by the user", "patch:\n  \"engine/processors/@after 2\": lua_processor@*vexo_auto_switch\n",
       Outcome::unchanged, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SchemaPatchInstaller::Constants constants =
        c.processor ? test::processorTable() : test::filterTable();
    const char* entry = c.processor ? kProcessor : kFilter;
    std::optional<std::string> result;
    try {
      result = SchemaPatchInstaller::patchedCustomYAML(constants, entry, c.text, "luna_pinyin.custom.yaml");
    } catch (const AppError& error) {
      EXPECT_EQ(c.outcome, Outcome::conflict) << error.message();
      EXPECT_EQ(error.message(), constants.conflictMessage("luna_pinyin.custom.yaml"));
      continue;
    } catch (const YamlError& error) {
      EXPECT_EQ(c.outcome, Outcome::parseError) << error.what();
      continue;
    }
    if (c.outcome == Outcome::edited) {
      EXPECT_EQ(result, c.edited);
    } else {
      EXPECT_EQ(c.outcome, Outcome::unchanged) << (result ? *result : "unchanged");
      EXPECT_EQ(result, std::nullopt);
    }
  }
}

TEST_F(SchemaPatchEditTest, EditedTextIsEditedAgainAsAlreadyPresent) {
  const SchemaPatchInstaller::Constants constants = test::filterTable();
  for (const char* text : {"", "patch:\n  engine/filters/@next: lua_filter@*other\n", "# c\r\nmenu: 1\r\n"}) {
    SCOPED_TRACE(text);
    std::optional<std::string> once = SchemaPatchInstaller::patchedCustomYAML(constants, kFilter, text, "x");
    ASSERT_TRUE(once);
    EXPECT_EQ(SchemaPatchInstaller::patchedCustomYAML(constants, kFilter, *once, "x"), std::nullopt);
  }
}

}  // namespace
}  // namespace vexo
