// The script screens are read in, from Debian's own compiled schemas placed
// in a user folder as a deployment leaves them.
#include "screenwords/ScreenScript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/TempDir.h"
#include "platform/Locations.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;

TEST(ScreenScriptTest, TheScriptIsTheOneTheDeployedSchemasWrite) {
  const fs::path compiled = locations::rimeSharedDataFolder() / "build";
  if (!fs::exists(compiled / "luna_pinyin_simp.schema.yaml")) GTEST_SKIP() << "Debian's compiled Rime schemas are missing";
  struct Case {
    const char* label;
    std::vector<std::string> listed;
    const char* user;  // user.yaml, or nullptr
    HanScript expected;
  };
  const Case cases[] = {
      // luna_pinyin_simp resets its simplifier's option on.
      {"a simplifying schema", {"double_pinyin_flypy", "luna_pinyin_simp"}, nullptr, HanScript::simplified},
      {"simplification off", {"double_pinyin_flypy", "luna_pinyin"}, nullptr, HanScript::traditional},
      {"simplification saved on", {"double_pinyin_flypy"}, "var:\n  option:\n    simplification: true\n",
       HanScript::simplified},
      {"simplification saved off", {"double_pinyin_flypy"}, "var:\n  option:\n    simplification: false\n",
       HanScript::traditional},
      // Its reset wins over what was saved.
      {"reset over saved", {"luna_pinyin_simp"}, "var:\n  option:\n    zh_simp: false\n", HanScript::simplified},
      {"to Taiwan's forms", {"luna_pinyin_tw"}, nullptr, HanScript::traditional},
      {"no simplifier says nothing", {"stroke"}, nullptr, HanScript::simplified},
      {"listed but not deployed", {"wanxiang"}, nullptr, HanScript::simplified},
      {"nothing listed", {}, nullptr, HanScript::simplified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir user;
    std::string list = "schema_list:\n";
    for (const std::string& id : c.listed) {
      list += "  - schema: " + id + "\n";
      if (fs::exists(compiled / (id + ".schema.yaml"))) {
        fs::create_directories(user.path() / "build");
        fs::copy_file(compiled / (id + ".schema.yaml"), user.path() / "build" / (id + ".schema.yaml"));
      }
    }
    user.write("build/default.yaml", list);
    if (c.user != nullptr) user.write("user.yaml", c.user);
    EXPECT_EQ(ScreenScript::written(user.path()), c.expected);
  }
  // A folder without a deployment, or with one that does not parse.
  test::TempDir empty;
  EXPECT_EQ(ScreenScript::written(empty.path()), HanScript::simplified);
  empty.write("build/default.yaml", "schema_list: [\n");
  EXPECT_EQ(ScreenScript::written(empty.path()), HanScript::simplified);
}

}  // namespace
}  // namespace vexo
