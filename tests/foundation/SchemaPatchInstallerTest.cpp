// The installer engine on real folders, with tables other than the models
// filter's: a fixed set of schemas that must qualify, per-schema entries
// and scripts, scripts replaceable by digest; and what every table shares:
// schema ids that could leave the folder, links, and files the user
// changes while a run is under way.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/SchemaPatchInstaller.h"
#include "kit/FolderTree.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "library/SchemaPatchFiles.h"
#include "SchemaPatchTables.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using test::schemaList;

class SchemaPatchInstallerTest : public test::InstallerFolderTest {
 protected:

  fs::path source() const { return dir_ / "source"; }

  using Result = test::InstallerOutcome;
  Result run(const SchemaPatchInstaller::Constants& constants,
             const SchemaPatchInstaller::FileAccess& files = schemaPatchFiles()) const {
    return Result::of([&] {
      return SchemaPatchInstaller::install(constants, files, rime(), source(),
                                           constants.moduleFileName.empty()
                                               ? std::nullopt
                                               : std::optional<fs::path>(source() / "module.so"));
    });
  }

  void SetUp() override {
    dir_.write("source/words.lua", "-- words\n");
    dir_.write("source/wanxiang_words.lua", "-- wanxiang words\n");
    dir_.write("source/filter.lua", "-- Filter\nreturn {}\n");
    dir_.write("source/module.so", std::string("\x7f" "ELF module\0bytes", 17));
  }

};

TEST_F(SchemaPatchInstallerTest, FixedSchemasAreHandledOnceWhenTheyQualify) {
  const std::string xiaohe = "speller:\n  xiaohe: yes\n";
  struct Case {
    const char* label;
    std::vector<std::string> listed;
    std::map<std::string, std::string> compiled;  // id -> compiled text
    std::set<std::string> patched;                // patch files written
    std::set<std::string> scripts;                // scripts written
  };
  const Case cases[] = {
      {"listed twice, among others", {"luna_pinyin", "double_pinyin_flypy", "double_pinyin_flypy"},
       {{"luna_pinyin", xiaohe}, {"double_pinyin_flypy", xiaohe}},
       {"double_pinyin_flypy.custom.yaml"}, {"lua/words.lua"}},
      {"the second schema needs both scripts", {"wanxiang"}, {{"wanxiang", xiaohe}},
       {"wanxiang.custom.yaml"}, {"lua/words.lua", "lua/wanxiang_words.lua"}},
      {"only the qualifying one", {"wanxiang", "double_pinyin_flypy"},
       {{"wanxiang", "speller:\n  xiaohe: no\n"}, {"double_pinyin_flypy", xiaohe}},
       {"double_pinyin_flypy.custom.yaml"}, {"lua/words.lua"}},
      {"none qualifies", {"double_pinyin_flypy"}, {{"double_pinyin_flypy", "speller: {}\n"}}, {}, {}},
      {"not compiled", {"double_pinyin_flypy"}, {}, {}, {}},
      {"not among the fixed ones", {"luna_pinyin"}, {{"luna_pinyin", xiaohe}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    put("build/default.yaml", schemaList(c.listed));
    for (const auto& [id, text] : c.compiled) put("build/" + id + ".schema.yaml", text);
    const auto before = tree();

    const Result result = run(test::wordsTable());

    std::set<std::string> written;
    for (const auto& [path, entry] : tree()) {
      if (!before.contains(path) && path != "lua") written.insert(path);
    }
    std::set<std::string> expected = c.patched;
    expected.insert(c.scripts.begin(), c.scripts.end());
    EXPECT_EQ(written, expected);
    if (c.patched.empty()) {
      EXPECT_EQ(result.error, "Enable Xiaohe first.");
      continue;
    }
    EXPECT_EQ(result.redeploy, true) << result.error;
    for (const std::string& file : c.patched) {
      const std::string id = file.substr(0, file.find('.'));
      const std::string entry = id == "wanxiang" ? "lua_translator@*wanxiang_words" : "lua_translator@*words";
      EXPECT_EQ(read(file), "patch:\n  \"engine/translators/@next\": " + entry + "\n");
    }
    for (const std::string& script : c.scripts) {
      EXPECT_EQ(read(script), test::readAll(source() / fs::path(script).filename()));
    }
  }
}

TEST_F(SchemaPatchInstallerTest, ScriptsKnownByDigestAreReplacedAndOthersAreConflicts) {
  struct Case {
    const char* label;
    std::string installed;
    bool replaced;
  };
  const Case cases[] = {
      {"an earlier release", std::string(test::kOldWordsScript), true},
      {"the user's edit of it", std::string(test::kOldWordsScript) + "-- mine\n", false},
      // A digest table is the only rule here: a leading comment proves nothing.
      {"text that looks like ours", "-- words\n-- changed\n", false},
      {"not UTF-8", "\xFF\xFE", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    put("build/default.yaml", schemaList({"double_pinyin_flypy"}));
    put("build/double_pinyin_flypy.schema.yaml",
        "engine:\n  translators: [lua_translator@*words]\nspeller:\n  xiaohe: yes\n");
    put("lua/words.lua", c.installed);
    const auto before = tree();

    const Result result = run(test::wordsTable());

    if (c.replaced) {
      EXPECT_EQ(result.redeploy, true) << result.error;
      EXPECT_EQ(read("lua/words.lua"), "-- words\n");
    } else {
      EXPECT_EQ(result.error,
                "Screen word setup conflicts with your existing configuration in lua/words.lua.");
      EXPECT_EQ(tree(), before);
    }
  }
}

// A file the user changes after the run read it and before the batch is
// written keeps the user's change: the run fails instead.
TEST_F(SchemaPatchInstallerTest, FileChangedBetweenReadAndWriteIsNotOverwritten) {
  struct Case {
    const char* label;
    std::string file;          // what the user touches ("" for nothing)
    std::optional<std::string> before;  // its content when the run reads it
  };
  const Case cases[] = {
      {"nothing changes", "", std::nullopt},
      {"patch file edited", "luna_pinyin.custom.yaml", "patch:\n  menu/page_size: 9\n"},
      {"patch file created", "luna_pinyin.custom.yaml", std::nullopt},
      {"script edited", "lua/filter.lua", "-- Filter, older\n"},
      {"script created", "lua/filter.lua", std::nullopt},
      {"module created", "lua/module.so", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    put("build/default.yaml", schemaList({"luna_pinyin"}));
    put("build/luna_pinyin.schema.yaml", "engine:\n  filters: [simplifier]\n");
    if (c.before) put(c.file, *c.before);

    const SchemaPatchInstaller::FileAccess real = schemaPatchFiles();
    const std::string users = "# the user's own\n";
    const SchemaPatchInstaller::FileAccess files{
        real.safePath, [&](const auto& batch, const auto& read) {
          if (!c.file.empty()) put(c.file, users);
          real.writeFiles(batch, read);
        }};
    const auto withoutUsers = [&](std::map<std::string, test::TreeEntry> entries) {
      entries.erase(c.file);
      entries.erase("lua");
      return entries;
    };
    const auto before = withoutUsers(tree());

    const Result result = run(test::filterTable(), files);

    if (c.file.empty()) {
      EXPECT_EQ(result.redeploy, true) << result.error;
      EXPECT_EQ(read("lua/module.so"), test::readAll(source() / "module.so"));
      continue;
    }
    EXPECT_EQ(result.error, "File changed during sync: " + fs::path(c.file).filename().string());
    EXPECT_EQ(read(c.file), users);
    // Nothing of the run's was written beside it either.
    EXPECT_EQ(withoutUsers(tree()), before);
  }
}

// Ids are read as written: one that names no compiled schema is skipped, and
// only a path the run would write is refused when it leaves the folder.
TEST_F(SchemaPatchInstallerTest, OddSchemaIdsAreReadAsWrittenAndOnlyWritesAreGuarded) {
  struct Case {
    const char* label;
    std::string yamlId;  // as written in the schema list
    std::string error;   // empty: luna_pinyin is patched, nothing else
  };
  const Case cases[] = {
      {"empty", "''", ""},
      {"dot", "'.'", ""},
      {"dot dot", "'..'", ""},
      {"a sub folder without a compiled schema", "sub/schema", ""},
      // Read as "build/" + the id + ".schema.yaml", not as the file it names.
      {"absolute", (dir_ / "outside").string(), ""},
      // Not "build/outside", where the path would end at the NUL.
      {"NUL", "\"outside\\0b\"", ""},
      // "build/../../outside.schema.yaml" is there; its patch file would not
      // be inside the folder.
      {"climbing out", "../../outside", "Cannot use linked or unsafe path: ../../outside.custom.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    put("build/default.yaml", "schema_list:\n  - schema: luna_pinyin\n  - schema: " + c.yamlId + "\n");
    put("build/luna_pinyin.schema.yaml", "engine:\n  filters: [simplifier]\n");
    put("build/outside", "engine:\n  filters: [simplifier]\n");
    dir_.write("outside.schema.yaml", "engine:\n  filters: [simplifier]\n");
    const auto before = test::folderTree(dir_.path());

    const Result result = run(test::filterTable());

    EXPECT_EQ(result.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(result.redeploy, true) << result.error;
      const auto after = test::folderTree(dir_.path());
      std::set<std::string> changed;
      for (const auto& [path, entry] : after) {
        if (!before.contains(path) || before.at(path) != entry) changed.insert(path);
      }
      for (const auto& [path, entry] : before) {
        if (!after.contains(path)) changed.insert(path);
      }
      EXPECT_EQ(changed, (std::set<std::string>{"rime/lua", "rime/lua/filter.lua", "rime/lua/module.so",
                                                "rime/luna_pinyin.custom.yaml"}));
      EXPECT_EQ(read("luna_pinyin.custom.yaml"), "patch:\n  \"engine/filters/@next\": lua_filter@*filter\n");
    } else {
      EXPECT_EQ(test::folderTree(dir_.path()), before);
    }
  }
}

TEST_F(SchemaPatchInstallerTest, ElementsWithoutASchemaTextAreSkipped) {
  put("build/default.yaml",
      "schema_list:\n  - schema:\n  - schema: [a]\n  - other: x\n  - plain\n  - schema: luna_pinyin\n");
  put("build/luna_pinyin.schema.yaml", "engine:\n  filters: [simplifier]\n");

  const Result result = run(test::filterTable());

  EXPECT_EQ(result.redeploy, true) << result.error;
  EXPECT_EQ(read("luna_pinyin.custom.yaml"), "patch:\n  \"engine/filters/@next\": lua_filter@*filter\n");
}

// What the run writes is never reached through a link; what the input
// method's deployment wrote is read where it is, links and all.
TEST_F(SchemaPatchInstallerTest, LinksAreFollowedForReadingAndRefusedForWriting) {
  struct Case {
    const char* label;
    std::string link;    // relative to the Rime folder
    std::string target;  // relative to the temporary folder
    std::string error;   // empty: the patch is written
  };
  const Case cases[] = {
      {"build folder", "build", "elsewhere/build", ""},
      {"compiled schema", "build/luna_pinyin.schema.yaml", "elsewhere/luna.schema.yaml", ""},
      {"patch file", "luna_pinyin.custom.yaml", "elsewhere/luna.custom.yaml",
       "Cannot use linked or unsafe path: luna_pinyin.custom.yaml"},
      {"lua folder", "lua", "elsewhere", "Cannot use linked or unsafe path: lua/filter.lua"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    fs::remove_all(dir_ / "elsewhere");
    dir_.write("elsewhere/luna.schema.yaml", "engine:\n  filters: [simplifier]\n");
    dir_.write("elsewhere/luna.custom.yaml", "patch:\n");
    dir_.write("elsewhere/build/default.yaml", schemaList({"luna_pinyin"}));
    dir_.write("elsewhere/build/luna_pinyin.schema.yaml", "engine:\n  filters: [simplifier]\n");
    fs::create_directories(rime());
    if (c.link != "build") {
      put("build/default.yaml", schemaList({"luna_pinyin"}));
      if (c.link != "build/luna_pinyin.schema.yaml") {
        put("build/luna_pinyin.schema.yaml", "engine:\n  filters: [simplifier]\n");
      }
    }
    fs::create_symlink(dir_ / c.target, rime() / c.link);
    const auto before = test::folderTree(dir_.path());

    const Result result = run(test::filterTable());

    EXPECT_EQ(result.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(result.redeploy, true);
      EXPECT_EQ(read("luna_pinyin.custom.yaml"), "patch:\n  \"engine/filters/@next\": lua_filter@*filter\n");
      EXPECT_FALSE(fs::is_symlink(rime() / "luna_pinyin.custom.yaml"));
    } else {
      EXPECT_EQ(test::folderTree(dir_.path()), before);
    }
  }
}

}  // namespace
}  // namespace vexo
