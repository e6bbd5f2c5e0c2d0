// The screen-words translator as the build stages it and the installer
// places it, run by a real librime with Debian's Xiaohe schema
// (double_pinyin_flypy) and a "wanxiang" schema made from it, beside the
// models filter, fed by the real word index, words file and composition
// monitor.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "RimeLuaSuite.h"
#include "kit/FolderTree.h"
#include "kit/ManualMainQueue.h"
#include "kit/TempDir.h"
#include "platform/Locations.h"
#include "models/ModelsInstaller.h"
#include "screenwords/CompositionMonitor.h"
#include "screenwords/ScreenWordsInstaller.h"
#include "screenwords/Snapshot.h"
#include "screenwords/WordIndex.h"
#include "support/EventLoop.h"
#include "support/File.h"
#include "yaml/YamlReader.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RimeLuaSession;

constexpr std::size_t kCompared = 30;
constexpr std::chrono::milliseconds kPatience = 30s;
constexpr int kBackSpace = 0xff08;
// The script's bound on what it reads of the words file after its header.
constexpr std::size_t kScriptByteLimit = 512 * 1024;

// The stock Xiaohe schema under the other flavour's id, with its own prism
// and that flavour's speller rule (which matches nothing typed). A copy,
// not an include: an included schema would bring its patch file along.
std::string wanxiangSchema() {
  std::string text = test::readAll(locations::rimeSharedDataFolder() / "double_pinyin_flypy.schema.yaml");
  const std::pair<std::string, std::string> edits[] = {
      {"schema_id: double_pinyin_flypy", "schema_id: wanxiang"},
      {"prism: double_pinyin_flypy", "prism: wanxiang"},
      {"    - xlit/QWRTYUIOPSDFGHJKLZXCVBNM/qwrtyuiopsdfghjklzxcvbnm/\n",
       "    - xlit/QWRTYUIOPSDFGHJKLZXCVBNM/qwrtyuiopsdfghjklzxcvbnm/\n    - xform/Ⅲ//\n"},
  };
  for (const auto& [from, to] : edits) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// Rows of "zzzz", `bytes` bytes in all (0, or at least 9).
std::string filler(std::size_t bytes) {
  const auto row = [](std::size_t size) { return "zzzz\t" + std::string(size - 8, 'W') + "\t0\n"; };
  std::string rows;
  for (; bytes > 216; bytes -= 108) rows += row(108);
  if (bytes > 108) {
    rows += row(bytes / 2);
    bytes -= bytes / 2;
  }
  if (bytes > 0) rows += row(bytes);
  return rows;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class ScreenWordsScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::RimeTestSetup setup;
    setup.schemas = {"double_pinyin_flypy", "wanxiang"};
    setup.builtFiles = {"double_pinyin_flypy.schema.yaml", "wanxiang.schema.yaml"};
    setup.prepareUser = [](const fs::path& user) {
      file::writeFileAtomically(user / "wanxiang.schema.yaml", wanxiangSchema());
    };
    suite = new test::RimeLuaSuite(std::move(setup));
    // What the companion does at start, and then the input method.
    installResult = ScreenWordsInstaller::installTranslator(suite->userFolder(), staged());
    // And the models filter, as when both features are on.
    ModelsInstaller::installFilter(suite->userFolder(), fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models",
                                   VEXO_IPC_MODULE);
    suite->redeploy();
  }

  static void TearDownTestSuite() {
    delete suite;
    suite = nullptr;
  }

  static fs::path staged() { return fs::path(VEXO_STAGED_RESOURCES_DIR) / "ScreenWords"; }

  void SetUp() override {
    snapshot_ = std::make_unique<Snapshot>(cache(), queue_);
    monitor_ = std::make_unique<CompositionMonitor>(cache(), loop_, [this] { seen_.push_back(composing()); });
  }

  void TearDown() override {
    monitor_.reset();
    snapshot_.reset();
    fs::remove_all(cache());
  }

  static fs::path cache() { return locations::cachesFolder() / "Glanceword"; }
  static fs::path marker() { return cache() / "activity/composing"; }
  static bool composing() { return fs::exists(fs::symlink_status(marker())); }

  // What the screen reader hands over for these lines, now.
  void show(const std::vector<std::string>& lines, Snapshot::Time now = std::chrono::system_clock::now()) {
    snapshot_->update(index_.entries(lines), now);
  }

  static std::vector<std::string> offered(RimeLuaSession& session, const std::string& keys) {
    session.type(keys);
    return test::textsOf(session.candidates(kCompared));
  }

  // Whether the monitor's handler, run on its loop, last saw the marker as
  // `present`.
  bool monitorSees(bool present) {
    return loop_.runUntil([&] { return !seen_.empty() && seen_.back() == present; }, kPatience);
  }

  static inline test::RimeLuaSuite* suite = nullptr;
  static inline bool installResult = false;

  WordIndex index_;
  test::ManualMainQueue queue_;
  EventLoop loop_;
  std::vector<bool> seen_;
  std::unique_ptr<Snapshot> snapshot_;
  std::unique_ptr<CompositionMonitor> monitor_;
};

TEST_F(ScreenWordsScriptTest, TheInstallerPlacedTheTranslatorInBothSchemas) {
  EXPECT_TRUE(installResult);
  const fs::path user = suite->userFolder();
  for (const bool wanxiang : {false, true}) {
    const std::string id = wanxiang ? "wanxiang" : "double_pinyin_flypy";
    const std::optional<YamlNode> schema = readYAMLNode(user / "build" / (id + ".schema.yaml"));
    ASSERT_TRUE(schema) << id;
    ASSERT_TRUE(ScreenWordsInstaller::isXiaohe(*schema, wanxiang)) << id;
    const auto& translators = schema->lookup("engine")->lookup("translators")->elements();
    ASSERT_FALSE(translators.empty());
    EXPECT_EQ(*translators.back().text(), ScreenWordsInstaller::translatorName(wanxiang)) << id;
  }
  for (const char* script : {"screen_words.lua", "wanxiang_screen_words.lua"}) {
    EXPECT_EQ(test::readAll(user / "lua" / script), test::readAll(staged() / script)) << script;
  }
  const auto deployed = test::folderTree(user);
  EXPECT_FALSE(ScreenWordsInstaller::installTranslator(user, staged()));
  EXPECT_EQ(test::folderTree(user), deployed);
}

TEST_F(ScreenWordsScriptTest, WordsOnScreenAreOfferedForTheirWholeCode) {
  // 屏幕 is the dictionary's own word for "pkmu"; 乒目 and 平目 are not.
  const std::vector<WordIndexEntry> entries =
      index_.entries({"屏幕", "平目", "乒目", "Pkmu", "Glanceword", "to"});
  for (const WordIndexEntry& entry :
       {WordIndexEntry{"pkmu", "屏幕"}, WordIndexEntry{"pkmu", "平目"}, WordIndexEntry{"pkmu", "乒目"},
        WordIndexEntry{"pkmu", "Pkmu"}, WordIndexEntry{"glanceword", "Glanceword"}, WordIndexEntry{"to", "to"}}) {
    ASSERT_NE(std::find(entries.begin(), entries.end(), entry), entries.end()) << entry.word;
  }
  RimeLuaSession flypy("double_pinyin_flypy");
  RimeLuaSession wanxiang("wanxiang");
  // Debian's dictionary has one word for the whole code, then characters
  // for its first syllable.
  const std::vector<std::string> before = offered(flypy, "pkmu");
  ASSERT_GE(before.size(), 2u);
  ASSERT_EQ(before[0], "屏幕");
  ASSERT_EQ(before[1], "平");
  EXPECT_FALSE(contains(offered(flypy, "glanceword"), "Glanceword"));
  const std::vector<std::string> beforeTo = offered(flypy, "to");

  snapshot_->update(entries, std::chrono::system_clock::now());

  for (RimeLuaSession* session : {&flypy, &wanxiang}) {
    // Chinese words first, in the file's order (by code, then word); then
    // the schema's words for the whole code; then Latin words; then the
    // rest of the schema's.
    std::vector<std::string> expected = {"乒目", "屏幕", "平目", "Pkmu"};
    expected.insert(expected.end(), before.begin() + 1, before.end());
    std::vector<std::string> shown = offered(*session, "pkmu");
    shown.resize(std::min(shown.size(), expected.size()));
    expected.resize(shown.size());
    EXPECT_EQ(shown, expected);
    // A short Latin word spells a common syllable: it leaves the schema's
    // words for it in front.
    EXPECT_EQ(offered(*session, "to"), beforeTo);
    EXPECT_TRUE(contains(test::textsOf(session->candidates(1000)), "to"));
    EXPECT_TRUE(contains(offered(*session, "glanceword"), "Glanceword"));
    // Only the whole code.
    EXPECT_FALSE(contains(offered(*session, "glancewor"), "Glanceword"));
  }
  // Typed letter by letter, the word comes with the last one.
  flypy.clear();
  flypy.typeMore("glancewor");
  EXPECT_FALSE(contains(test::textsOf(flypy.candidates(kCompared)), "Glanceword"));
  flypy.typeMore("d");
  EXPECT_TRUE(contains(test::textsOf(flypy.candidates(kCompared)), "Glanceword"));
  // And a committed screen word is what is committed.
  flypy.type("glanceword");
  const std::vector<test::ShownCandidate> page = flypy.page();
  const auto at = std::find_if(page.begin(), page.end(), [](const auto& c) { return c.text == "Glanceword"; });
  ASSERT_NE(at, page.end());
  EXPECT_EQ(flypy.select(static_cast<std::size_t>(at - page.begin())), "Glanceword");
}

TEST_F(ScreenWordsScriptTest, TheMarkerExistsWhileComposing) {
  RimeLuaSession session("double_pinyin_flypy");
  ASSERT_FALSE(composing());

  struct Case {
    const char* label;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"cleared", [&] { session.clear(); }},
      {"committed", [&] { EXPECT_FALSE(session.select(0).empty()); }},
      {"erased", [&] {
         for (int i = 0; i < 4; ++i) session.press(kBackSpace);
         EXPECT_EQ(session.input(), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    session.typeMore("p");
    EXPECT_TRUE(composing());
    EXPECT_TRUE(monitorSees(true));
    session.typeMore("kmu");
    EXPECT_TRUE(composing());

    // The companion removes it (another application came to the front);
    // the next key of the same composition brings it back.
    monitor_->clearMarker();
    EXPECT_TRUE(monitorSees(false));
    session.typeMore("d");
    EXPECT_TRUE(composing());
    session.press(kBackSpace);

    seen_.clear();
    c.end();
    EXPECT_FALSE(composing());
    EXPECT_TRUE(monitorSees(false));
  }
  struct stat info {};
  session.typeMore("p");
  ASSERT_EQ(::lstat(marker().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
  session.clear();
  // Nothing else is left in the folder.
  EXPECT_EQ(test::folderTree(cache() / "activity").size(), 1u);
}

TEST_F(ScreenWordsScriptTest, TheMarkerStaysWhileAnySessionComposes) {
  RimeLuaSession first("double_pinyin_flypy");
  RimeLuaSession second("wanxiang");
  first.typeMore("pk");
  second.typeMore("mu");
  first.clear();
  EXPECT_TRUE(composing());
  second.clear();
  EXPECT_FALSE(composing());

  // A session that ends while composing takes its part with it.
  {
    RimeLuaSession closing("double_pinyin_flypy");
    closing.typeMore("pk");
    EXPECT_TRUE(composing());
  }
  EXPECT_FALSE(composing());
}

TEST_F(ScreenWordsScriptTest, WithoutEnabledNothingIsOfferedOrTouched) {
  show({"Glanceword"});
  RimeLuaSession session("double_pinyin_flypy");
  ASSERT_TRUE(contains(offered(session, "glanceword"), "Glanceword"));
  session.clear();

  // The feature stopped: "enabled" is gone, and with it "activity".
  monitor_->stop();
  ASSERT_FALSE(fs::exists(cache() / "activity"));
  EXPECT_FALSE(contains(offered(session, "glanceword"), "Glanceword"));
  EXPECT_FALSE(fs::exists(cache() / "activity")) << "the script made the companion's folder";

  // "activity" without "enabled": nothing made in it either.
  file::createPrivateFolders(cache() / "activity");
  const auto before = test::folderTree(cache());
  EXPECT_FALSE(contains(offered(session, "glanceword"), "Glanceword"));
  session.clear();
  EXPECT_EQ(test::folderTree(cache()), before);

  // Stopped mid-composition: the end of it touches nothing.
  monitor_ = std::make_unique<CompositionMonitor>(cache(), loop_, [] {});
  session.type("pk");
  ASSERT_TRUE(composing());
  monitor_->stop();
  file::createPrivateFolders(cache() / "activity");
  file::writeFileAtomically(marker(), "");
  session.clear();
  EXPECT_TRUE(composing());
}

TEST_F(ScreenWordsScriptTest, ExpiredFilesOfferNothing) {
  RimeLuaSession session("double_pinyin_flypy");
  // Written 13 s ago: its header expired a second ago.
  show({"Glanceword"}, std::chrono::system_clock::now() - 13s);
  EXPECT_FALSE(contains(offered(session, "glanceword"), "Glanceword"));
  // The same rows rewritten now, with a fresh header.
  snapshot_->write(std::chrono::system_clock::now());
  EXPECT_TRUE(contains(offered(session, "glanceword"), "Glanceword"));
}

TEST_F(ScreenWordsScriptTest, AChangedFileIsReadAgainWhileTyping) {
  RimeLuaSession session("double_pinyin_flypy");
  show({"Vexo"});
  EXPECT_TRUE(contains(offered(session, "vexo"), "Vexo"));
  session.type("glancewor");

  show({"Glanceword"});
  session.typeMore("d");
  EXPECT_TRUE(contains(test::textsOf(session.candidates(kCompared)), "Glanceword"));

  snapshot_->clear();
  EXPECT_FALSE(contains(offered(session, "glanceword"), "Glanceword"));
  EXPECT_FALSE(contains(offered(session, "vexo"), "Vexo"));
}

// The file is read only so far: a row that ends past the bound is left
// out, the rows before it are offered, however many.
TEST_F(ScreenWordsScriptTest, ReadsOfTheWordsFileAreBounded) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const std::string header = std::to_string(now.count() + 12) + "\t00000000-0000-0000-0000-000000000000\n";
  const std::string inside = "glanceword\tGlanceword\t0\n";
  const std::string outside = "vexo\tVexo\t0\n";
  // Short rows up to the bound: more than any screen gives.
  std::string rows;
  const std::string shortRow = "zzzz\tW\t0\n";
  while (rows.size() + shortRow.size() + 216 < kScriptByteLimit - inside.size()) rows += shortRow;
  rows += filler(kScriptByteLimit - inside.size() - rows.size());
  rows += inside;
  ASSERT_EQ(rows.size(), kScriptByteLimit);
  file::writeFileAtomically(cache() / "words.tsv", header + rows + outside);
  RimeLuaSession session("double_pinyin_flypy");

  EXPECT_TRUE(contains(offered(session, "glanceword"), "Glanceword"));
  EXPECT_FALSE(contains(offered(session, "vexo"), "Vexo"));
  // A last row without its line end, as the bound may leave one, is no row.
  file::writeFileAtomically(cache() / "words.tsv", header + rows.substr(0, rows.size() - 3));
  EXPECT_FALSE(contains(offered(session, "glanceword"), "Glanceword"));
}

// A link someone left at the marker's place is never written through: a
// dangling one is replaced by the marker, and the end of the composition
// removes the link itself.
TEST_F(ScreenWordsScriptTest, TheMarkerNeverFollowsALink) {
  test::TempDir elsewhere;
  elsewhere.write("kept", "mine");
  RimeLuaSession session("double_pinyin_flypy");

  fs::create_symlink(elsewhere / "made", marker());
  session.type("pk");
  struct stat info {};
  ASSERT_EQ(::lstat(marker().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  session.clear();
  EXPECT_FALSE(composing());
  EXPECT_FALSE(fs::exists(elsewhere / "made"));

  fs::create_symlink(elsewhere / "kept", marker());
  session.type("pk");
  session.clear();
  EXPECT_FALSE(composing());
  EXPECT_EQ(test::readAll(elsewhere / "kept"), "mine");
}

// The companion runs its models filter in the same schemas, and that
// filter holds the first page back: librime's uniquifier, which compares a
// candidate only with those already shown, cannot see the page then.
TEST_F(ScreenWordsScriptTest, APageShowsEachTextOnce) {
  // Both scripts of a word on screen; the dictionary has each word too.
  show({"我們 我们", "顺便", "下周三"});
  struct Case {
    const char* keys;
    bool simplified;
    std::vector<std::string> first;  // what the page begins with, in any order
  };
  const Case cases[] = {
      {"womf", false, {"我们", "我們"}}, {"womf", true, {"我们"}},
      {"uybm", false, {"顺便", "順便"}}, {"uybm", true, {"顺便"}},
      {"xxvzsj", false, {"下周三", "下週三"}}, {"xxvzsj", true, {"下周三"}},
  };
  RimeLuaSession session("double_pinyin_flypy");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keys) + (c.simplified ? " simplified" : " traditional"));
    session.setOption("simplification", c.simplified);
    const std::vector<std::string> page = test::textsOf(session.type(c.keys));
    ASSERT_GE(page.size(), c.first.size() + 1);
    std::vector<std::string> begins(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(c.first.size()));
    std::vector<std::string> expected = c.first;
    std::sort(begins.begin(), begins.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(begins, expected);
    const std::vector<std::string> all = test::textsOf(session.candidates(kCompared));
    for (auto it = all.begin(); it != all.end(); ++it) {
      EXPECT_EQ(std::find(it + 1, all.end(), *it), all.end()) << *it << " shown twice";
    }
  }
}

}  // namespace
}  // namespace vexo
