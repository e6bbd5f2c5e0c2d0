// The auto-switch processor installer on real folders: a fake Rime user
// folder with compiled files, and one deployed by Debian's librime. The
// engine's own tests cover the patch edit in general; these cover what this
// installer adds: every listed schema, the processor first, one script and
// no module.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "autoswitch/AutoSwitchInstaller.h"
#include "foundation/AppError.h"
#include "foundation/SchemaPatchInstaller.h"
#include "foundation/SchemaPatchTables.h"
#include "kit/FolderTree.h"
#include "kit/RimeToolFolder.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "platform/Bundle.h"
#include "platform/Locations.h"
#include "yaml/YamlError.h"
#include "yaml/YamlReader.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

const std::string kEntry = AutoSwitchInstaller::kProcessorEntry;
const std::string kScript = "-- Vexo Companion Auto Switch\nreturn {}\n";
const std::string kLine = "  \"engine/processors/@before 0\": lua_processor@*vexo_auto_switch";
const std::string kPatched = "patch:\n" + kLine + "\n";
const std::string kNeedsInputMethod =
    "Install Fcitx5 Rime with Lua support and deploy at least one schema first.";

std::string conflictIn(const std::string& path) {
  return "Auto-switch setup conflicts with your existing configuration in " + path + ".";
}

using test::schemaList;

std::string compiled(const std::vector<std::string>& processors) {
  return test::compiledSchema("processors", processors);
}

// The outcome of a call: its result, or the text of what it threw.
template <typename Result>
struct Outcome {
  std::optional<Result> result;
  std::string error;

  static Outcome of(const std::function<Result()>& call) {
    try {
      return {call(), ""};
    } catch (const AppError& error) {
      return {std::nullopt, error.message()};
    } catch (const YamlError& error) {
      return {std::nullopt, std::string("YamlError: ") + error.what()};
    }
  }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

class AutoSwitchInstallerTest : public test::InstallerFolderTest {
 protected:

  void SetUp() override { dir_.write("AutoSwitch/vexo_auto_switch.lua", kScript); }

  fs::path source() const { return dir_ / "AutoSwitch"; }

  bool installProcessor() const { return AutoSwitchInstaller::installProcessor(rime(), source()); }
  Outcome<bool> run() const {
    return Outcome<bool>::of([this] { return installProcessor(); });
  }

  // A Rime folder whose one schema already runs the processor with our
  // script: a run there has nothing to do.
  void installed() const {
    put("build/default.yaml", schemaList({"luna_pinyin"}));
    put("build/luna_pinyin.schema.yaml", compiled({kEntry, "ascii_composer", "speller"}));
    put("lua/vexo_auto_switch.lua", kScript);
  }

};

TEST_F(AutoSwitchInstallerTest, EverySchemaOfTheListGetsTheProcessorFirst) {
  put("build/default.yaml", schemaList({"luna_pinyin", "double_pinyin", "cangjie5", "terra_pinyin"}));
  put("build/luna_pinyin.schema.yaml", compiled({"ascii_composer", "speller"}));
  // double_pinyin is listed but not compiled; cangjie5 runs it already.
  put("build/cangjie5.schema.yaml", compiled({kEntry, "ascii_composer"}));
  put("build/terra_pinyin.schema.yaml", compiled({"ascii_composer"}));
  put("terra_pinyin.custom.yaml", "# mine\npatch:\n  menu/page_size: 9\n");

  EXPECT_EQ(run().result, true);
  EXPECT_EQ(read("luna_pinyin.custom.yaml"), kPatched);
  EXPECT_EQ(read("terra_pinyin.custom.yaml"), "# mine\npatch:\n  menu/page_size: 9\n" + kLine + "\n");
  EXPECT_FALSE(fs::exists(rime() / "double_pinyin.custom.yaml"));
  EXPECT_FALSE(fs::exists(rime() / "cangjie5.custom.yaml"));
  // One script and no module.
  EXPECT_EQ(test::folderTree(rime() / "lua").size(), 1u);
  EXPECT_EQ(read("lua/vexo_auto_switch.lua"), kScript);

  // Not deployed yet: still a redeploy, but nothing to write.
  const auto afterFirst = tree();
  EXPECT_EQ(run().result, true);
  EXPECT_EQ(tree(), afterFirst);

  put("build/luna_pinyin.schema.yaml", compiled({kEntry, "ascii_composer", "speller"}));
  put("build/terra_pinyin.schema.yaml", compiled({kEntry, "ascii_composer"}));
  const auto deployed = tree();
  EXPECT_EQ(run().result, false);
  EXPECT_EQ(tree(), deployed);
}

// What differs from the other installers' edits: the single key in front.
// Each outcome is also the engine's with the processor table its own tests
// run, so what those prove about the edit holds here.
TEST_F(AutoSwitchInstallerTest, PatchEditsPutTheProcessorBeforeTheFirst) {
  struct Case {
    const char* label;
    std::string text;
    Outcome<std::optional<std::string>> expected;
  };
  const auto edited = [](std::string text) { return Outcome<std::optional<std::string>>{text, ""}; };
  const Outcome<std::optional<std::string>> unchanged{std::optional<std::string>(std::nullopt), ""};
  const Outcome<std::optional<std::string>> conflict{std::nullopt, conflictIn("luna_pinyin.custom.yaml")};
  const Case cases[] = {
      {"missing file", "patch:\n", edited(kPatched)},
      {"CR LF", "patch:\r\n  menu/page_size: 9\r\n", edited("patch:\r\n  menu/page_size: 9\r\n" + kLine + "\r\n")},
      {"@before 0 taken by another processor", "patch:\n  \"engine/processors/@before 0\": lua_processor@*mine\n",
       conflict},
      {"@next is not ours to use, nor a reason to stop",
       "patch:\n  engine/processors/@next: lua_processor@*mine\n",
       edited("patch:\n  engine/processors/@next: lua_processor@*mine\n" + kLine + "\n")},
      {"placed elsewhere by the user", "patch:\n  \"engine/processors/@after 2\": lua_processor@*vexo_auto_switch\n",
       unchanged},
      {"listed in engine/processors", "patch:\n  engine/processors: [ascii_composer, lua_processor@*vexo_auto_switch]\n",
       unchanged},
      {"listed in engine/processors/+", "patch:\n  engine/processors/+:\n    - lua_processor@*vexo_auto_switch\n",
       unchanged},
      {"in another list: not the processor", "patch:\n  \"engine/filters/@before 0\": lua_processor@*vexo_auto_switch\n",
       edited("patch:\n  \"engine/filters/@before 0\": lua_processor@*vexo_auto_switch\n" + kLine + "\n")},
      {"patch is a text", "patch: hello\n", conflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto outcome = Outcome<std::optional<std::string>>::of(
        [&] { return AutoSwitchInstaller::patchedCustomYAML(kEntry, c.text, "luna_pinyin.custom.yaml"); });
    EXPECT_EQ(outcome.result, c.expected.result);
    EXPECT_EQ(outcome.error, c.expected.error);
    const auto engine = Outcome<std::optional<std::string>>::of([&] {
      return SchemaPatchInstaller::patchedCustomYAML(test::processorTable(), kEntry, c.text,
                                                     "luna_pinyin.custom.yaml");
    });
    EXPECT_EQ(outcome, engine);
  }
}

TEST_F(AutoSwitchInstallerTest, ScriptCopies) {
  struct Case {
    const char* label;
    std::optional<std::string> present;  // the installed script before the run
    std::string outcome;                 // "kept", "written" or the error
  };
  const Case cases[] = {
      {"missing", std::nullopt, "written"},
      {"equal", kScript, "kept"},
      {"an older version of ours", "-- Vexo Companion Auto Switch\nreturn false\n", "written"},
      {"the user's own script", "return {}\n", conflictIn("lua/vexo_auto_switch.lua")},
      {"the guard line, not first", "\n-- Vexo Companion Auto Switch\n", conflictIn("lua/vexo_auto_switch.lua")},
      {"another feature's guard line", "-- Vexo Companion Models\n", conflictIn("lua/vexo_auto_switch.lua")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    installed();
    fs::remove(rime() / "lua/vexo_auto_switch.lua");
    if (c.present) put("lua/vexo_auto_switch.lua", *c.present);
    const auto before = tree();

    const Outcome<bool> outcome = run();

    if (c.outcome == "written") {
      EXPECT_EQ(outcome.result, true) << outcome.error;
      EXPECT_EQ(read("lua/vexo_auto_switch.lua"), kScript);
    } else if (c.outcome == "kept") {
      EXPECT_EQ(outcome.result, false) << outcome.error;
      EXPECT_EQ(tree(), before);
    } else {
      EXPECT_EQ(outcome.error, c.outcome);
      EXPECT_EQ(tree(), before);
    }
  }
}

TEST_F(AutoSwitchInstallerTest, ListedByThePatchButNotDeployedStillAsksForADeploy) {
  installed();
  put("build/luna_pinyin.schema.yaml", compiled({"ascii_composer"}));
  put("luna_pinyin.custom.yaml", "patch:\n  engine/processors/+:\n    - lua_processor@*vexo_auto_switch\n");
  const auto before = tree();

  EXPECT_EQ(run().result, true);
  EXPECT_EQ(tree(), before);
}

TEST_F(AutoSwitchInstallerTest, TheFrontTakenInOneSchemaWritesNothingForAny) {
  put("build/default.yaml", schemaList({"luna_pinyin", "terra_pinyin"}));
  put("build/luna_pinyin.schema.yaml", compiled({"ascii_composer"}));
  put("build/terra_pinyin.schema.yaml", compiled({"ascii_composer"}));
  put("terra_pinyin.custom.yaml", "patch:\n  \"engine/processors/@before 0\": lua_processor@*mine\n");
  const auto before = tree();

  EXPECT_EQ(run().error, conflictIn("terra_pinyin.custom.yaml"));
  EXPECT_EQ(tree(), before);
}

TEST_F(AutoSwitchInstallerTest, NoDeployedSchemaIsThePrerequisiteMessage) {
  struct Case {
    const char* label;
    std::optional<std::string> defaults;
  };
  const Case cases[] = {
      {"no compiled schema list", std::nullopt},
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

// install(): the input method and its Lua plugin first, then the Rime user
// folder of the current user with the resources' AutoSwitch folder.
TEST_F(AutoSwitchInstallerTest, InstallChecksItsPrerequisitesThenUsesTheUserFolder) {
  test::ScopedEnv home("HOME", (dir_ / "home").string());
  test::ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv dataDirs("XDG_DATA_DIRS", (dir_ / "system").string());
  const fs::path resources = dir_ / "resources";
  fs::create_directories(resources);
  Bundle::setMain(Bundle::open(resources));
  const fs::path userFolder = locations::rimeUserFolder();
  ASSERT_EQ(userFolder, dir_ / "home/.local/share/fcitx5/rime");
  dir_.write("home/.local/share/fcitx5/rime/build/default.yaml", schemaList({"luna_pinyin"}));
  dir_.write("home/.local/share/fcitx5/rime/build/luna_pinyin.schema.yaml", compiled({"ascii_composer"}));
  const auto install = [] { return Outcome<bool>::of([] { return AutoSwitchInstaller::install(); }); };

  EXPECT_EQ(install().error, kNeedsInputMethod) << "without the input method";
  dir_.write("system/fcitx5/addon/rime.conf", "[Addon]\n");
  if (!fs::exists(locations::rimePluginFolder() / "librime-lua.so")) {
    GTEST_SKIP() << "the Lua plugin is missing: install librime-plugin-lua (scripts/install-deps)";
  }
  // The resources lack the AutoSwitch folder: the copy fails, and nothing
  // is written.
  try {
    AutoSwitchInstaller::install();
    ADD_FAILURE() << "a missing script was not reported";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(userFolder / "luna_pinyin.custom.yaml"));

  fs::create_directories(resources / "AutoSwitch");
  fs::copy_file(source() / "vexo_auto_switch.lua", resources / "AutoSwitch/vexo_auto_switch.lua");
  EXPECT_EQ(install().result, true);
  EXPECT_EQ(test::readAll(userFolder / "luna_pinyin.custom.yaml"), kPatched);
  EXPECT_EQ(test::readAll(userFolder / "lua/vexo_auto_switch.lua"), kScript);
}

// Debian's librime reads the line as meant: after a deploy the compiled
// schema runs the processor before all of its own, and the next run has
// nothing to do.
TEST_F(AutoSwitchInstallerTest, LibrimeDeploysThePatchedSchema) {
  test::RimeToolFolder tool;
  ASSERT_EQ(tool.deploy(), "");
  const fs::path user = tool.user();
  const auto processors = [&] {
    const std::optional<YamlNode> schema = readYAMLNode(user / "build/luna_pinyin.schema.yaml");
    std::vector<std::string> texts;
    if (!schema) return texts;
    for (const YamlNode& processor : schema->lookup("engine")->lookup("processors")->elements()) {
      texts.push_back(*processor.text());
    }
    return texts;
  };
  std::vector<std::string> expected = processors();
  ASSERT_FALSE(expected.empty());
  expected.insert(expected.begin(), kEntry);

  EXPECT_TRUE(AutoSwitchInstaller::installProcessor(user, source()));
  ASSERT_EQ(tool.run({"/usr/bin/rime_deployer", "--build", user.string(), "/usr/share/rime-data"}), 0)
      << tool.log();

  EXPECT_EQ(processors(), expected);
  const auto deployed = test::folderTree(user);
  EXPECT_FALSE(AutoSwitchInstaller::installProcessor(user, source()));
  EXPECT_EQ(test::folderTree(user), deployed);
}

}  // namespace
}  // namespace vexo
