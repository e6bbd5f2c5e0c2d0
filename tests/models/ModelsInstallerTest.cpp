// The models filter installer on real folders: a fake Rime user folder with
// compiled files, and one deployed by Debian's librime.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/SchemaPatchTables.h"
#include "kit/FolderTree.h"
#include "kit/RimeToolFolder.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "models/ModelsInstaller.h"
#include "platform/Bundle.h"
#include "platform/Locations.h"
#include "yaml/YamlError.h"
#include "yaml/YamlReader.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

const std::string kScript = "-- Vexo Companion Models\nreturn {}\n";
const std::string kModule = std::string("\x7f" "ELF vexo_ipc\0", 13);
const std::string kLine = "  \"engine/filters/@next\": lua_filter@*vexo_models";
const std::string kPatched = "patch:\n" + kLine + "\n";
const std::string kNeedsInputMethod =
    "Install Fcitx5 Rime with Lua support and deploy at least one schema first.";

std::string conflictIn(const std::string& path) {
  return "Vexo model setup conflicts with your existing configuration in " + path + ".";
}

using test::schemaList;
using Outcome = test::InstallerOutcome;

std::string compiled(const std::vector<std::string>& filters) { return test::compiledSchema("filters", filters); }

class ModelsInstallerTest : public test::InstallerFolderTest {
 protected:

  void SetUp() override {
    dir_.write("Models/vexo_models.lua", kScript);
    dir_.write("Models/vexo_ipc.so", kModule);
  }

  fs::path models() const { return dir_ / "Models"; }

  bool installFilter() const {
    return ModelsInstaller::installFilter(rime(), models(), models() / "vexo_ipc.so");
  }
  Outcome run() const { return Outcome::of([this] { return installFilter(); }); }

  // A Rime folder whose one schema already runs the filter with our script
  // and module: a run there has nothing to do.
  void installed() const {
    put("build/default.yaml", schemaList({"luna_pinyin"}));
    put("build/luna_pinyin.schema.yaml", compiled({"simplifier", ModelsInstaller::kFilterEntry}));
    put("lua/vexo_models.lua", kScript);
    put("lua/vexo_ipc.so", kModule);
  }

};

TEST_F(ModelsInstallerTest, FirstRunInstallsAndLaterRunsWriteNothing) {
  put("build/default.yaml", schemaList({"luna_pinyin", "double_pinyin", "cangjie5"}));
  put("build/luna_pinyin.schema.yaml", compiled({"simplifier", "uniquifier"}));
  // double_pinyin is listed but not compiled.
  put("build/cangjie5.schema.yaml", compiled({ModelsInstaller::kFilterEntry}));

  EXPECT_EQ(run().redeploy, true);
  EXPECT_EQ(read("luna_pinyin.custom.yaml"), kPatched);
  EXPECT_FALSE(fs::exists(rime() / "double_pinyin.custom.yaml"));
  EXPECT_FALSE(fs::exists(rime() / "cangjie5.custom.yaml"));
  EXPECT_EQ(read("lua/vexo_models.lua"), kScript);
  EXPECT_EQ(read("lua/vexo_ipc.so"), kModule);

  // Not deployed yet: still a redeploy, but nothing to write.
  const auto afterFirst = tree();
  EXPECT_EQ(run().redeploy, true);
  EXPECT_EQ(tree(), afterFirst);

  put("build/luna_pinyin.schema.yaml", compiled({"simplifier", "uniquifier", ModelsInstaller::kFilterEntry}));
  const auto deployed = tree();
  EXPECT_EQ(run().redeploy, false);
  EXPECT_EQ(tree(), deployed);
}

TEST_F(ModelsInstallerTest, ScriptAndModuleCopies) {
  struct Case {
    const char* label;
    std::string relative;                // the installed file
    std::optional<std::string> present;  // its content before the run
    std::string outcome;                 // "kept", "written" or the error
  };
  const Case cases[] = {
      {"script missing", "lua/vexo_models.lua", std::nullopt, "written"},
      {"script equal", "lua/vexo_models.lua", kScript, "kept"},
      {"an older version of ours", "lua/vexo_models.lua", "-- Vexo Companion Models\nreturn false\n",
       "written"},
      {"the user's own script", "lua/vexo_models.lua", "return {}\n", conflictIn("lua/vexo_models.lua")},
      {"the guard line, not first", "lua/vexo_models.lua", "\n-- Vexo Companion Models\n",
       conflictIn("lua/vexo_models.lua")},
      {"the guard line, then bytes that are not UTF-8", "lua/vexo_models.lua",
       "-- Vexo Companion Models\n\xC0\xAF", conflictIn("lua/vexo_models.lua")},
      {"module missing", "lua/vexo_ipc.so", std::nullopt, "written"},
      {"module equal", "lua/vexo_ipc.so", kModule, "kept"},
      {"module differs: always ours", "lua/vexo_ipc.so", "anything", "written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    installed();
    fs::remove(rime() / c.relative);
    if (c.present) put(c.relative, *c.present);
    const auto before = tree();

    const Outcome outcome = run();

    if (c.outcome == "written") {
      EXPECT_EQ(outcome.redeploy, true) << outcome.error;
      EXPECT_EQ(read(c.relative), test::readAll(models() / fs::path(c.relative).filename()));
    } else if (c.outcome == "kept") {
      EXPECT_EQ(outcome.redeploy, false) << outcome.error;
      EXPECT_EQ(tree(), before);
    } else {
      EXPECT_EQ(outcome.error, c.outcome);
      EXPECT_EQ(tree(), before);
    }
  }
}

TEST_F(ModelsInstallerTest, PatchFiles) {
  struct Case {
    const char* label;
    std::string compiledFilters;  // "" lacks the entry, else lists it
    std::string patch;
    std::string outcome;  // "unchanged", "edited" or the error
  };
  const Case cases[] = {
      {"not UTF-8", "", "patch:\n  foo: \"\xFF\"\n", conflictIn("luna_pinyin.custom.yaml")},
      {"not UTF-8, though deployed", "listed", "\xFF", conflictIn("luna_pinyin.custom.yaml")},
      {"deployed: the patch file is left alone", "listed", "patch:\n  menu/page_size: 9\n", "unchanged"},
      {"listed by the patch, not deployed yet", "",
       "patch:\n  engine/filters/+:\n    - lua_filter@*vexo_models\n", "unchanged"},
      {"a line to add", "", "# mine\r\npatch:\r\n  menu/page_size: 9\r\n", "edited"},
      {"every key taken", "",
       "patch:\n  engine/filters/@next: a\n  \"engine/filters/@after last\": b\n",
       conflictIn("luna_pinyin.custom.yaml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    installed();
    if (c.compiledFilters.empty()) put("build/luna_pinyin.schema.yaml", compiled({"simplifier"}));
    put("luna_pinyin.custom.yaml", c.patch);
    const auto before = tree();

    const Outcome outcome = run();

    if (c.outcome == "unchanged") {
      EXPECT_EQ(outcome.redeploy, c.compiledFilters.empty()) << outcome.error;
      EXPECT_EQ(tree(), before);
    } else if (c.outcome == "edited") {
      EXPECT_EQ(outcome.redeploy, true) << outcome.error;
      EXPECT_EQ(read("luna_pinyin.custom.yaml"), c.patch + kLine + "\r\n");
    } else {
      EXPECT_EQ(outcome.error, c.outcome);
      EXPECT_EQ(tree(), before);
    }
  }
}

TEST_F(ModelsInstallerTest, AConflictInOneSchemaWritesNothingForTheOthers) {
  put("build/default.yaml", schemaList({"luna_pinyin", "terra_pinyin"}));
  put("build/luna_pinyin.schema.yaml", compiled({"simplifier"}));
  put("build/terra_pinyin.schema.yaml", compiled({"simplifier"}));
  put("terra_pinyin.custom.yaml", "patch: {}\n");
  const auto before = tree();

  EXPECT_EQ(run().error, conflictIn("terra_pinyin.custom.yaml"));
  EXPECT_EQ(tree(), before);
}

TEST_F(ModelsInstallerTest, ASchemaListedTwiceIsPatchedOnce) {
  put("build/default.yaml", schemaList({"luna_pinyin", "luna_pinyin"}));
  put("build/luna_pinyin.schema.yaml", compiled({"simplifier"}));

  EXPECT_EQ(run().redeploy, true);
  EXPECT_EQ(read("luna_pinyin.custom.yaml"), kPatched);
}

TEST_F(ModelsInstallerTest, NoDeployedSchemaIsThePrerequisiteMessage) {
  struct Case {
    const char* label;
    std::optional<std::string> defaults;
  };
  const Case cases[] = {
      {"no compiled schema list", std::nullopt},
      {"an empty one", ""},
      {"no schema_list", "menu: {}\n"},
      {"no schema listed", "schema_list: []\n"},
      {"listed but none compiled", schemaList({"luna_pinyin", "cangjie5"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    fs::create_directories(rime() / "build");
    if (c.defaults) put("build/default.yaml", *c.defaults);
    const auto before = tree();

    EXPECT_EQ(run().error, kNeedsInputMethod);
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(ModelsInstallerTest, ErrorsOfTheReaderAndTheFileSystemPassUnchanged) {
  installed();
  put("build/luna_pinyin.schema.yaml", compiled({"simplifier"}));
  put("luna_pinyin.custom.yaml", "patch:\n  foo: 1\n  foo: 2\n");
  EXPECT_THROW(installFilter(), YamlError);

  fs::remove(rime() / "luna_pinyin.custom.yaml");
  fs::create_directories(rime() / "luna_pinyin.custom.yaml");
  try {
    installFilter();
    ADD_FAILURE() << "a folder read as a patch file";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EISDIR);
  }

  fs::remove(rime() / "luna_pinyin.custom.yaml");
  fs::remove(models() / "vexo_models.lua");
  fs::remove(rime() / "lua/vexo_models.lua");
  const auto before = tree();
  try {
    installFilter();
    ADD_FAILURE() << "a missing script was not reported";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  EXPECT_EQ(tree(), before);
}

TEST_F(ModelsInstallerTest, LocateIPCModule) {
  EXPECT_EQ(ModelsInstaller::locateIPCModule(models()), models() / "vexo_ipc.so");
  EXPECT_EQ(ModelsInstaller::locateIPCModule(dir_ / "nowhere"), std::nullopt);
}

TEST_F(ModelsInstallerTest, PatchedCustomYAMLWritesTheFilterUnderNext) {
  EXPECT_EQ(ModelsInstaller::patchedCustomYAML(ModelsInstaller::kFilterEntry, "patch:\n", "x.custom.yaml"),
            kPatched);
  EXPECT_EQ(ModelsInstaller::patchedCustomYAML(ModelsInstaller::kFilterEntry, kPatched, "x.custom.yaml"),
            std::nullopt);
}

// install(): the input method, the resources and the module first, then the
// Rime user folder of the current user.
TEST_F(ModelsInstallerTest, InstallChecksItsPrerequisitesThenUsesTheUserFolder) {
  test::ScopedEnv home("HOME", (dir_ / "home").string());
  test::ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv dataDirs("XDG_DATA_DIRS", (dir_ / "system").string());
  const fs::path resources = dir_ / "resources";
  fs::create_directories(resources / "Models");
  Bundle::setMain(Bundle::open(resources));
  const fs::path userFolder = locations::rimeUserFolder();
  ASSERT_EQ(userFolder, dir_ / "home/.local/share/fcitx5/rime");
  dir_.write("home/.local/share/fcitx5/rime/build/default.yaml", schemaList({"luna_pinyin"}));
  dir_.write("home/.local/share/fcitx5/rime/build/luna_pinyin.schema.yaml", compiled({"simplifier"}));
  const auto install = [] { return Outcome::of([] { return ModelsInstaller::install(); }); };

  EXPECT_EQ(install().error, kNeedsInputMethod) << "without the input method";
  dir_.write("system/fcitx5/addon/rime.conf", "[Addon]\n");
  if (!fs::exists(locations::rimePluginFolder() / "librime-lua.so")) {
    GTEST_SKIP() << "the Lua plugin is missing: install librime-plugin-lua (scripts/install-deps)";
  }
  EXPECT_EQ(install().error, kNeedsInputMethod) << "without the IPC module";
  EXPECT_FALSE(fs::exists(userFolder / "luna_pinyin.custom.yaml"));

  fs::copy_file(models() / "vexo_ipc.so", resources / "Models/vexo_ipc.so");
  fs::copy_file(models() / "vexo_models.lua", resources / "Models/vexo_models.lua");
  EXPECT_EQ(install().redeploy, true);
  EXPECT_EQ(test::readAll(userFolder / "luna_pinyin.custom.yaml"), kPatched);
  EXPECT_EQ(test::readAll(userFolder / "lua/vexo_ipc.so"), kModule);
}

// Debian's librime reads the line as meant: after a deploy the compiled
// schema runs the filter last, and the next run has nothing to do.
TEST_F(ModelsInstallerTest, LibrimeDeploysThePatchedSchema) {
  struct Case {
    const char* label;
    std::optional<std::string> patch;
    std::vector<std::string> filters;  // the compiled list afterwards
  };
  const Case cases[] = {
      {"no patch file", std::nullopt, {"simplifier", "uniquifier", ModelsInstaller::kFilterEntry}},
      // Rime applies the keys in their sorted order: "@after last" first.
      {"@next taken", "patch:\n  engine/filters/@next: charset_filter\n",
       {"simplifier", "uniquifier", ModelsInstaller::kFilterEntry, "charset_filter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::RimeToolFolder tool;
    ASSERT_EQ(tool.deploy(), "");
    if (c.patch) tool.dir().write("user/luna_pinyin.custom.yaml", *c.patch);
    const fs::path user = tool.user();
    const auto install = [&] {
      return ModelsInstaller::installFilter(user, models(), models() / "vexo_ipc.so");
    };

    EXPECT_TRUE(install());
    ASSERT_EQ(tool.run({"/usr/bin/rime_deployer", "--build", user.string(), "/usr/share/rime-data"}), 0)
        << tool.log();

    const std::optional<YamlNode> schema = readYAMLNode(user / "build/luna_pinyin.schema.yaml");
    ASSERT_TRUE(schema);
    std::vector<std::string> filters;
    for (const YamlNode& filter : schema->lookup("engine")->lookup("filters")->elements()) {
      filters.push_back(*filter.text());
    }
    EXPECT_EQ(filters, c.filters);
    const auto deployed = test::folderTree(user);
    EXPECT_FALSE(install());
    EXPECT_EQ(test::folderTree(user), deployed);
  }
}

}  // namespace
}  // namespace vexo
