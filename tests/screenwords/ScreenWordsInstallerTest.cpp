// The screen-words translator installer with its real constants, on fake
// Rime user folders and on one deployed by Debian's librime. The engine's
// own behaviour (edits, links, files changed under a run) is tested with
// the engine; here what this installer decides: which schemas qualify,
// which entry and scripts each gets, and that only earlier versions of our
// scripts are replaced.
#include "screenwords/ScreenWordsInstaller.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/SchemaPatchTables.h"
#include "kit/Fcitx5Session.h"
#include "kit/FolderTree.h"
#include "kit/RimeToolFolder.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "platform/Bundle.h"
#include "platform/Locations.h"
#include "yaml/YamlParser.h"
#include "yaml/YamlReader.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

const std::string kFlypyRule = "xlit/QWRTYUIOPSDFGHJKLZXCVBNM/qwrtyuiopsdfghjklzxcvbnm/";
const std::string kWanxiangRule = "xform/Ⅲ//";
const std::string kNeedsXiaohe = "Enable and deploy a Xiaohe Double Pinyin schema in Fcitx5 Rime first.";
const std::string kScript = "-- screen words\nreturn {}\n";
const std::string kWanxiangScript = "return require(\"screen_words\")\n";

std::string conflictIn(const std::string& path) {
  return "Screen word setup conflicts with your existing configuration in " + path + ".";
}

// A compiled schema: its translators, speller alphabet and algebra.
std::string compiled(const std::vector<std::string>& translators, const std::string& alphabet,
                     const std::vector<std::string>& algebra) {
  std::string text = "engine:\n  translators:\n";
  for (const std::string& translator : translators) text += "    - \"" + translator + "\"\n";
  text += "speller:\n  alphabet: \"" + alphabet + "\"\n  algebra:\n";
  for (const std::string& rule : algebra) text += "    - \"" + rule + "\"\n";
  return text;
}

std::string flypy(const std::vector<std::string>& translators = {"script_translator"}) {
  return compiled(translators, "zyxwvutsrqponmlkjihgfedcba", {"xform/^sh/U/", kFlypyRule});
}
std::string wanxiang(const std::vector<std::string>& translators = {"script_translator"}) {
  return compiled(translators, "abcdefghijklmnopqrstuvwxyz;'", {"xform/Ⅲ//"});
}

std::string patched(bool forWanxiang) {
  return "patch:\n  \"engine/translators/@next\": " + ScreenWordsInstaller::translatorName(forWanxiang) + "\n";
}

using test::schemaList;
using Outcome = test::InstallerOutcome;
using namespace std::chrono_literals;

class ScreenWordsInstallerTest : public test::InstallerFolderTest {
 protected:

  void SetUp() override {
    dir_.write("ScreenWords/screen_words.lua", kScript);
    dir_.write("ScreenWords/wanxiang_screen_words.lua", kWanxiangScript);
  }

  fs::path resources() const { return dir_ / "ScreenWords"; }

  Outcome run() const {
    return Outcome::of([this] { return ScreenWordsInstaller::installTranslator(rime(), resources()); });
  }

  // The files a run added or changed (the "lua" folder itself aside).
  std::set<std::string> written(const std::map<std::string, test::TreeEntry>& before) const {
    std::set<std::string> paths;
    for (const auto& [path, entry] : tree()) {
      const auto old = before.find(path);
      if (path != "lua" && (old == before.end() || !(old->second == entry))) paths.insert(path);
    }
    return paths;
  }

};

TEST_F(ScreenWordsInstallerTest, XiaoheTest) {
  const YamlNode flypyAlgebra = parseYAML("[\"" + kFlypyRule + "\"]").value();
  struct Case {
    const char* label;
    std::string compiled;
    bool flypy;
    bool wanxiang;
  };
  const Case cases[] = {
      {"the stock Xiaohe schema", flypy(), true, false},
      {"the wanxiang rule", wanxiang(), false, true},
      {"both rules", compiled({}, "abcdefghijklmnopqrstuvwxyz", {kFlypyRule, kWanxiangRule}), true, true},
      {"extra characters in the alphabet", compiled({}, "abcdefghijklmnopqrstuvwxyz;'/", {kFlypyRule}), true,
       false},
      {"one letter missing", compiled({}, "abcdefghijklmnopqrstuvwxy", {kFlypyRule, kWanxiangRule}), false,
       false},
      {"capitals do not stand for letters", compiled({}, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", {kFlypyRule}), false,
       false},
      {"the rules in another case",
       compiled({}, "abcdefghijklmnopqrstuvwxyz", {"XLIT" + kFlypyRule.substr(4), "xform/ⅲ//"}), false, false},
      {"the rule with a space", compiled({}, "abcdefghijklmnopqrstuvwxyz", {kFlypyRule + " ", "xform/Ⅲ// "}),
       false, false},
      {"a Roman numeral of another code point", compiled({}, "abcdefghijklmnopqrstuvwxyz", {"xform/III//"}),
       false, false},
      {"no alphabet", "speller:\n  algebra: [\"" + kFlypyRule + "\"]\n", false, false},
      {"an alphabet that is no text", "speller:\n  alphabet: [abcdefghijklmnopqrstuvwxyz]\n  algebra: [\"" +
                                          kFlypyRule + "\"]\n",
       false, false},
      {"an algebra that is no list", "speller:\n  alphabet: abcdefghijklmnopqrstuvwxyz\n  algebra: \"" +
                                         kFlypyRule + "\"\n",
       false, false},
      {"no speller", "engine: {}\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<YamlNode> root = parseYAML(c.compiled);
    ASSERT_TRUE(root);
    EXPECT_EQ(ScreenWordsInstaller::isXiaohe(*root, false), c.flypy);
    EXPECT_EQ(ScreenWordsInstaller::isXiaohe(*root, true), c.wanxiang);
  }
  EXPECT_FALSE(ScreenWordsInstaller::isXiaohe(flypyAlgebra, false)) << "a root that is no mapping";
}

TEST_F(ScreenWordsInstallerTest, FlavoursPatchTheirSchemasAndCopyTheirScripts) {
  struct Case {
    const char* label;
    std::vector<std::string> listed;
    std::map<std::string, std::string> compiled;  // id -> compiled text
    std::set<std::string> written;                // "" for the prerequisite error
  };
  const Case cases[] = {
      {"both", {"wanxiang", "double_pinyin_flypy"}, {{"double_pinyin_flypy", flypy()}, {"wanxiang", wanxiang()}},
       {"double_pinyin_flypy.custom.yaml", "wanxiang.custom.yaml", "lua/screen_words.lua",
        "lua/wanxiang_screen_words.lua"}},
      {"only wanxiang: both scripts", {"wanxiang"}, {{"wanxiang", wanxiang()}},
       {"wanxiang.custom.yaml", "lua/screen_words.lua", "lua/wanxiang_screen_words.lua"}},
      {"listed twice, among others", {"luna_pinyin", "double_pinyin_flypy", "double_pinyin_flypy"},
       {{"luna_pinyin", flypy()}, {"double_pinyin_flypy", flypy()}},
       {"double_pinyin_flypy.custom.yaml", "lua/screen_words.lua"}},
      {"each schema is tested with its own rule", {"double_pinyin_flypy", "wanxiang"},
       {{"double_pinyin_flypy", wanxiang()}, {"wanxiang", flypy()}}, {}},
      {"a Xiaohe schema listed but not compiled", {"double_pinyin_flypy", "wanxiang"},
       {{"wanxiang", wanxiang()}},
       {"wanxiang.custom.yaml", "lua/screen_words.lua", "lua/wanxiang_screen_words.lua"}},
      {"compiled but not listed", {"luna_pinyin"}, {{"double_pinyin_flypy", flypy()}}, {}},
      {"not Xiaohe", {"double_pinyin_flypy"},
       {{"double_pinyin_flypy", compiled({}, "abcdefghijklmnopqrstuvwxy", {kFlypyRule})}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    put("build/default.yaml", schemaList(c.listed));
    for (const auto& [id, text] : c.compiled) put("build/" + id + ".schema.yaml", text);
    const auto before = tree();

    const Outcome outcome = run();

    EXPECT_EQ(written(before), c.written);
    if (c.written.empty()) {
      EXPECT_EQ(outcome.error, kNeedsXiaohe);
      continue;
    }
    EXPECT_EQ(outcome.redeploy, true) << outcome.error;
    for (const std::string& file : c.written) {
      SCOPED_TRACE(file);
      const std::string expected = file == "lua/screen_words.lua"            ? kScript
                                   : file == "lua/wanxiang_screen_words.lua" ? kWanxiangScript
                                                                             : patched(file.starts_with("wanxiang"));
      EXPECT_EQ(read(file), expected);
    }
  }
}

TEST_F(ScreenWordsInstallerTest, DeployedAndEqualWritesNothing) {
  put("build/default.yaml", schemaList({"double_pinyin_flypy", "wanxiang"}));
  put("build/double_pinyin_flypy.schema.yaml",
      flypy({"script_translator", ScreenWordsInstaller::translatorName(false)}));
  put("build/wanxiang.schema.yaml", wanxiang({ScreenWordsInstaller::translatorName(true)}));
  put("lua/screen_words.lua", kScript);
  put("lua/wanxiang_screen_words.lua", kWanxiangScript);
  const auto before = tree();

  EXPECT_EQ(run().redeploy, false);
  EXPECT_EQ(tree(), before);

  // The plain entry does not stand for the wanxiang one.
  put("build/wanxiang.schema.yaml", wanxiang({ScreenWordsInstaller::translatorName(false)}));
  EXPECT_EQ(run().redeploy, true);
  EXPECT_EQ(read("wanxiang.custom.yaml"), patched(true));
}

TEST_F(ScreenWordsInstallerTest, PatchFiles) {
  struct Case {
    const char* label;
    std::string patch;
    std::string outcome;  // "unchanged", "edited" or the error
  };
  const Case cases[] = {
      {"the single key taken by another translator", "patch:\n  engine/translators/@next: table_translator\n",
       conflictIn("double_pinyin_flypy.custom.yaml")},
      {"listed by the patch, not deployed yet",
       "patch:\n  engine/translators/+:\n    - lua_translator@*screen_words\n", "unchanged"},
      {"listed under another position", "patch:\n  \"engine/translators/@before 0\": lua_translator@*screen_words\n",
       "unchanged"},
      {"the user's lines kept", "# mine\r\npatch:\r\n  menu/page_size: 9\r\n", "edited"},
      {"not UTF-8", "patch:\n  foo: \"\xFF\"\n", conflictIn("double_pinyin_flypy.custom.yaml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    put("build/default.yaml", schemaList({"double_pinyin_flypy"}));
    put("build/double_pinyin_flypy.schema.yaml", flypy());
    put("lua/screen_words.lua", kScript);
    put("double_pinyin_flypy.custom.yaml", c.patch);
    const auto before = tree();

    const Outcome outcome = run();

    if (c.outcome == "unchanged") {
      EXPECT_EQ(outcome.redeploy, true) << outcome.error;
      EXPECT_EQ(tree(), before);
    } else if (c.outcome == "edited") {
      EXPECT_EQ(outcome.redeploy, true) << outcome.error;
      EXPECT_EQ(read("double_pinyin_flypy.custom.yaml"),
                c.patch + "  \"engine/translators/@next\": lua_translator@*screen_words\r\n");
    } else {
      EXPECT_EQ(outcome.error, c.outcome);
      EXPECT_EQ(tree(), before);
    }
  }
  EXPECT_EQ(ScreenWordsInstaller::patchedCustomYAML(ScreenWordsInstaller::translatorName(true), "patch:\n",
                                                    "wanxiang.custom.yaml"),
            patched(true));
}

// No earlier version was released, so any installed script that differs
// from ours is the user's: a conflict, never overwritten. What the run
// refuses is what isReplaceableScript refuses: one rule.
TEST_F(ScreenWordsInstallerTest, InstalledScriptsThatDifferAreConflicts) {
  struct Case {
    const char* label;
    std::string relative;
    std::string installed;
  };
  const Case cases[] = {
      {"the user's own script", "lua/screen_words.lua", "return {}\n"},
      {"ours with a line added", "lua/screen_words.lua", kScript + "-- mine\n"},
      {"not UTF-8", "lua/screen_words.lua", "\xFF\xFE"},
      {"the wanxiang script", "lua/wanxiang_screen_words.lua", "return {}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(rime());
    put("build/default.yaml", schemaList({"wanxiang"}));
    put("build/wanxiang.schema.yaml", wanxiang());
    put(c.relative, c.installed);
    const auto before = tree();

    const bool replaceable = ScreenWordsInstaller::isReplaceableScript(c.installed, fs::path(c.relative).stem().string());
    EXPECT_FALSE(replaceable);
    EXPECT_EQ(run().error, replaceable ? "" : conflictIn(c.relative));
    EXPECT_EQ(tree(), before);
  }
  EXPECT_FALSE(ScreenWordsInstaller::isReplaceableScript(kScript, "screen_words"));
  EXPECT_FALSE(ScreenWordsInstaller::isReplaceableScript("", "unknown"));
}

TEST_F(ScreenWordsInstallerTest, NoHandledSchemaIsThePrerequisiteMessage) {
  const std::optional<std::string> lists[] = {std::nullopt, "", "schema_list: []\n"};
  for (const std::optional<std::string>& list : lists) {
    SCOPED_TRACE(list.value_or("(no file)"));
    fs::remove_all(rime());
    fs::create_directories(rime() / "build");
    if (list) put("build/default.yaml", *list);
    const auto before = tree();

    EXPECT_EQ(run().error, kNeedsXiaohe);
    EXPECT_EQ(tree(), before);
  }
}

// installTranslator(): the input method, the resources and the Lua plugin
// first, then the Rime user folder of the current user.
TEST_F(ScreenWordsInstallerTest, InstallChecksItsPrerequisitesThenUsesTheUserFolder) {
  test::ScopedEnv home("HOME", (dir_ / "home").string());
  test::ScopedEnv dataHome("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv dataDirs("XDG_DATA_DIRS", (dir_ / "system").string());
  const fs::path bundle = dir_ / "bundle";
  fs::create_directories(bundle);
  Bundle::setMain(Bundle::open(bundle));
  const fs::path userFolder = locations::rimeUserFolder();
  ASSERT_EQ(userFolder, dir_ / "home/.local/share/fcitx5/rime");
  dir_.write("home/.local/share/fcitx5/rime/build/default.yaml", schemaList({"double_pinyin_flypy"}));
  dir_.write("home/.local/share/fcitx5/rime/build/double_pinyin_flypy.schema.yaml", flypy());
  const auto install = [] { return Outcome::of([] { return ScreenWordsInstaller::installTranslator(); }); };

  EXPECT_EQ(install().error, kNeedsXiaohe) << "without the input method";
  dir_.write("system/fcitx5/addon/rime.conf", "[Addon]\n");
  if (!fs::exists(locations::rimePluginFolder() / "librime-lua.so")) {
    GTEST_SKIP() << "the Lua plugin is missing: install librime-plugin-lua (scripts/install-deps)";
  }
  // The resources' own folder is not checked first: its missing script is
  // the file system's error.
  EXPECT_THROW(install(), std::system_error);
  EXPECT_FALSE(fs::exists(userFolder / "double_pinyin_flypy.custom.yaml"));

  fs::copy(resources(), bundle / "ScreenWords");
  EXPECT_EQ(install().redeploy, true);
  EXPECT_EQ(test::readAll(userFolder / "double_pinyin_flypy.custom.yaml"), patched(false));
  EXPECT_EQ(test::readAll(userFolder / "lua/screen_words.lua"), kScript);
}

// Debian's librime reads the line as meant: after a deploy the stock Xiaohe
// schema runs the translator after its own, and the next run has nothing to
// do.
TEST_F(ScreenWordsInstallerTest, LibrimeDeploysThePatchedSchema) {
  test::RimeToolFolder tool;
  ASSERT_EQ(tool.deploy(), "");
  const fs::path user = tool.user();
  tool.dir().write("user/default.custom.yaml",
                   "patch:\n  schema_list:\n    - schema: luna_pinyin\n    - schema: double_pinyin_flypy\n");
  // Rime goes by whole-second times: a list changed in the second of the
  // first deploy would pass for unchanged.
  fs::remove(user / "build/default.yaml");
  const auto deploy = [&] {
    return tool.run({"/usr/bin/rime_deployer", "--build", user.string(), "/usr/share/rime-data"});
  };
  ASSERT_EQ(deploy(), 0) << tool.log();
  const std::optional<YamlNode> stock = readYAMLNode(user / "build/double_pinyin_flypy.schema.yaml");
  ASSERT_TRUE(stock);
  EXPECT_TRUE(ScreenWordsInstaller::isXiaohe(*stock, false));
  const auto install = [&] { return ScreenWordsInstaller::installTranslator(user, resources()); };

  EXPECT_TRUE(install());
  ASSERT_EQ(deploy(), 0) << tool.log();

  const std::optional<YamlNode> schema = readYAMLNode(user / "build/double_pinyin_flypy.schema.yaml");
  ASSERT_TRUE(schema);
  std::vector<std::string> translators;
  for (const YamlNode& translator : schema->lookup("engine")->lookup("translators")->elements()) {
    translators.push_back(*translator.text());
  }
  ASSERT_FALSE(translators.empty());
  EXPECT_EQ(translators.back(), "lua_translator@*screen_words");
  EXPECT_EQ(std::set<std::string>(translators.begin(), translators.end() - 1),
            (std::set<std::string>{"punct_translator", "reverse_lookup_translator", "script_translator"}));
  const auto deployed = test::folderTree(user);
  EXPECT_FALSE(install());
  EXPECT_EQ(test::folderTree(user), deployed);
}

// Fcitx5 deploying the user folder at login while the feature starts: the
// Xiaohe schema is listed but not compiled yet. The run waits for the
// deployment and installs; a folder whose finished deployment has no Xiaohe
// schema fails at once.
TEST_F(ScreenWordsInstallerTest, AStartDuringADeploymentWaitsForIt) {
  test::RimeToolFolder finished;
  ASSERT_EQ(finished.deploy(), "");
  EXPECT_EQ(Outcome::of([&] { return ScreenWordsInstaller::installTranslator(finished.user(), resources()); }).error,
            kNeedsXiaohe);

  test::RimeToolFolder tool;
  const fs::path user = tool.user();
  tool.dir().write("user/default.custom.yaml",
                   "patch:\n  schema_list:\n    - schema: luna_pinyin\n    - schema: double_pinyin_flypy\n");
  const pid_t deployer =
      tool.start({"/usr/bin/rime_deployer", "--build", user.string(), "/usr/share/rime-data"});
  ASSERT_GT(deployer, 0);
  // Held after its first compiled file, the schema list, as a deployment
  // that compiles a large dictionary is for seconds.
  ASSERT_TRUE(test::Fcitx5Session::waitForFile(user / "build/default.yaml", [](const std::string& text) {
    return text.find("double_pinyin_flypy") != std::string::npos;
  }, 60s)) << tool.log();
  ::kill(deployer, SIGSTOP);
  const bool caughtEarly = !fs::exists(user / "build/double_pinyin_flypy.schema.yaml");
  std::thread resume([deployer] {
    std::this_thread::sleep_for(1s);
    ::kill(deployer, SIGCONT);
  });
  const Outcome outcome = Outcome::of([&] { return ScreenWordsInstaller::installTranslator(user, resources()); });
  resume.join();
  EXPECT_EQ(test::RimeToolFolder::finish(deployer), 0) << tool.log();
  EXPECT_TRUE(caughtEarly) << "the deployment was past the Xiaohe schema when held";
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.redeploy, true);
  EXPECT_EQ(test::readAll(user / "double_pinyin_flypy.custom.yaml"), patched(false));
}

}  // namespace
}  // namespace vexo
