// The auto-switch processor as its installer puts it into the user folder,
// run by a real librime with Debian's Lua plugin: luna_pinyin, and
// "vexo_english_first", luna_pinyin with English as the mode every new
// session is reset to. The tests play the companion's side of the cache
// folder ("enabled", "target") and the user's (keys through
// RimeProcessKey), and watch what the script writes.
#include <gtest/gtest.h>
#include <rime/key_table.h>
#include <rime_api.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "RimeLuaSuite.h"
#include "autoswitch/AutoSwitchInstaller.h"
#include "kit/TempDir.h"
#include "support/File.h"
#include "support/UniqueFd.h"
#include "yaml/YamlReader.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::RimeLuaSession;

constexpr const char* kEnglishFirst = "vexo_english_first";

// What happened to a folder's entries, read after the fact: key processing
// is synchronous, so by then the events are queued.
class FolderEvents {
 public:
  explicit FolderEvents(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(),
                                  IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE),
              0);
  }

  // "<event> <name>" for every event since the last call, in order.
  std::vector<std::string> take() {
    std::vector<std::string> events;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t length; (length = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const std::string name = event->len ? event->name : "";
        for (auto [mask, word] : {std::pair{IN_CREATE, "create"}, {IN_MODIFY, "modify"},
                                  {IN_CLOSE_WRITE, "close_write"}, {IN_MOVED_FROM, "moved_from"},
                                  {IN_MOVED_TO, "moved_to"}, {IN_DELETE, "delete"}}) {
          if (event->mask & mask) events.push_back(std::string(word) + " " + name);
        }
        at += sizeof(inotify_event) + event->len;
      }
    }
    return events;
  }

  // The events of `name` since the last call (the others are dropped).
  std::vector<std::string> take(const std::string& name) {
    std::vector<std::string> events;
    for (const std::string& event : take()) {
      if (event.substr(event.find(' ') + 1) == name) events.push_back(event);
    }
    return events;
  }

 private:
  UniqueFd fd_;
};

class AutoSwitchScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::RimeTestSetup setup;
    setup.schemas = {"luna_pinyin", kEnglishFirst};
    setup.builtFiles = {"luna_pinyin.schema.yaml", std::string(kEnglishFirst) + ".schema.yaml"};
    setup.prepareUser = [](const fs::path& user) {
      file::writeFileAtomically(user / (std::string(kEnglishFirst) + ".schema.yaml"),
                                "__include: luna_pinyin.schema:/\n"
                                "__patch:\n  switches/@0/reset: 1\n"
                                "schema:\n  schema_id: vexo_english_first\n  name: English first\n");
    };
    suite = new test::RimeLuaSuite(std::move(setup));
    // The processor goes in as the companion installs it, then librime
    // deploys again.
    const fs::path staged = fs::path(VEXO_STAGED_RESOURCES_DIR) / AutoSwitchInstaller::kResourcesFolder;
    ASSERT_TRUE(AutoSwitchInstaller::installProcessor(suite->userFolder(), staged));
    RimeApi* api = rime_get_api();
    ASSERT_TRUE(api->start_maintenance(True));
    api->join_maintenance_thread();
    const char* home = std::getenv("XDG_CACHE_HOME");
    ASSERT_TRUE(home);
    folder = new fs::path(fs::path(home) / "VexoAutoSwitch");
  }

  static void TearDownTestSuite() {
    delete suite;
    delete folder;
    suite = nullptr;
    folder = nullptr;
  }

  // The companion's folder, as it makes it, with "enabled" in it.
  void SetUp() override {
    ASSERT_NE(folder, nullptr) << "the suite did not set up";
    fs::remove_all(*folder);
    file::createPrivateFolders(*folder);
    enable();
  }

  static void enable() { file::writeFileAtomically(*folder / "enabled", ""); }
  static void writeTarget(const std::string& token, const std::string& mode) {
    file::writeFileAtomically(*folder / "target", token + "\t" + mode + "\n");
  }
  static std::optional<std::string> state() { return file::readFile(*folder / "state", 4096); }
  static std::set<std::string> entries() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(*folder)) names.insert(entry.path().filename());
    return names;
  }

  // A key nothing in luna_pinyin takes: the processor runs, nothing else
  // happens.
  static void anyKey(RimeLuaSession& session) { EXPECT_FALSE(session.processKey(XK_F12)); }
  // The user's Shift tap, as librime's ascii_composer wants it: a press and
  // a release in quick succession, no other key between.
  static void tapShift(RimeLuaSession& session) {
    session.processKey(XK_Shift_L, 0);
    session.processKey(XK_Shift_L, kShiftMask | kReleaseMask);
  }

  // A report's nonce: "state" must be exactly the mode, a TAB and a
  // nonce without TABs or line ends.
  static std::string nonceOf(const std::string& mode) {
    const std::optional<std::string> text = state();
    if (!text) {
      ADD_FAILURE() << "no report";
      return "";
    }
    EXPECT_EQ(text->substr(0, 2), mode + "\t") << *text;
    const std::string nonce = text->substr(std::min<std::size_t>(2, text->size()));
    EXPECT_FALSE(nonce.empty());
    EXPECT_EQ(nonce.find_first_of("\t\r\n"), std::string::npos) << *text;
    return nonce;
  }

  static test::RimeLuaSuite* suite;
  static fs::path* folder;
};

test::RimeLuaSuite* AutoSwitchScriptTest::suite = nullptr;
fs::path* AutoSwitchScriptTest::folder = nullptr;

TEST_F(AutoSwitchScriptTest, TheInstalledProcessorRunsFirstInEverySchema) {
  for (const std::string schema : {"luna_pinyin", kEnglishFirst}) {
    SCOPED_TRACE(schema);
    const std::optional<YamlNode> compiled = readYAMLNode(suite->userFolder() / "build" / (schema + ".schema.yaml"));
    ASSERT_TRUE(compiled);
    std::vector<std::string> processors;
    for (const YamlNode& processor : compiled->lookup("engine")->lookup("processors")->elements()) {
      processors.push_back(*processor.text());
    }
    ASSERT_GT(processors.size(), 1u);
    EXPECT_EQ(processors[0], AutoSwitchInstaller::kProcessorEntry);
    EXPECT_EQ(processors[1], "ascii_composer");
  }
}

TEST_F(AutoSwitchScriptTest, ATargetSetsTheModeOnceAndIsNotReported) {
  FolderEvents events(*folder);
  RimeLuaSession session("luna_pinyin");
  ASSERT_FALSE(session.option("ascii_mode"));

  // The key that finds the target is typed in its mode already: in English
  // a letter goes to the application.
  writeTarget("0A1B2C3D:1", "1");
  EXPECT_FALSE(session.processKey('a'));
  EXPECT_EQ(session.input(), "");
  EXPECT_TRUE(session.option("ascii_mode"));
  EXPECT_EQ(state(), std::nullopt);
  EXPECT_EQ(entries(), (std::set<std::string>{"enabled", "target"}));

  // The user goes back to Chinese: reported. The target, already applied,
  // does not undo it at the next keys.
  tapShift(session);
  EXPECT_FALSE(session.option("ascii_mode"));
  const std::string nonce = nonceOf("0");
  EXPECT_TRUE(session.processKey('a'));
  EXPECT_EQ(session.input(), "a");
  EXPECT_FALSE(session.option("ascii_mode"));
  session.type("");

  // New tokens apply once each, whatever their mode, and report nothing.
  events.take();
  writeTarget("0A1B2C3D:2", "0");
  anyKey(session);
  EXPECT_FALSE(session.option("ascii_mode"));
  writeTarget("0A1B2C3D:3", "1");
  anyKey(session);
  EXPECT_TRUE(session.option("ascii_mode"));
  writeTarget("0A1B2C3D:4", "-");
  anyKey(session);
  EXPECT_TRUE(session.option("ascii_mode"));
  EXPECT_EQ(nonceOf("0"), nonce);
  EXPECT_EQ(events.take("state"), std::vector<std::string>{});
}

TEST_F(AutoSwitchScriptTest, TheUsersToggleIsReportedOnceThroughARename) {
  RimeLuaSession session("luna_pinyin");
  anyKey(session);
  FolderEvents events(*folder);

  tapShift(session);
  EXPECT_TRUE(session.option("ascii_mode"));
  const std::string first = nonceOf("1");
  // One new "state", moved into place whole: never created or written
  // under its own name, and no temporary file left behind.
  EXPECT_EQ(events.take("state"), std::vector<std::string>{"moved_to state"});
  EXPECT_EQ(entries(), (std::set<std::string>{"enabled", "state"}));

  tapShift(session);
  EXPECT_FALSE(session.option("ascii_mode"));
  EXPECT_NE(nonceOf("0"), first);
  EXPECT_EQ(events.take("state"), std::vector<std::string>{"moved_to state"});

  // A switch through the front end is the user's too; setting the mode it
  // already has changes nothing.
  session.setOption("ascii_mode", true);
  EXPECT_EQ(events.take("state"), std::vector<std::string>{"moved_to state"});
  nonceOf("1");
  session.setOption("ascii_mode", true);
  EXPECT_EQ(events.take("state"), std::vector<std::string>{});

  // A Shift held with another key is no toggle, and nothing is reported.
  session.processKey(XK_Shift_L, 0);
  session.processKey('A', kShiftMask);
  session.processKey(XK_Shift_L, kShiftMask | kReleaseMask);
  EXPECT_EQ(events.take("state"), std::vector<std::string>{});
}

TEST_F(AutoSwitchScriptTest, ResetsAtSessionStartAreNotReported) {
  FolderEvents events(*folder);
  {
    // A new session of a schema that resets to English.
    RimeLuaSession session(kEnglishFirst);
    EXPECT_TRUE(session.option("ascii_mode"));
    anyKey(session);
    EXPECT_EQ(events.take("state"), std::vector<std::string>{});
  }

  // A session the user put into English, then given its schema again: the
  // reset back to Chinese is not the user's.
  RimeLuaSession session("luna_pinyin");
  anyKey(session);
  tapShift(session);
  ASSERT_TRUE(session.option("ascii_mode"));
  const std::string nonce = nonceOf("1");
  events.take();
  session.selectSchema("luna_pinyin");
  EXPECT_FALSE(session.option("ascii_mode"));
  EXPECT_EQ(events.take("state"), std::vector<std::string>{});
  EXPECT_EQ(nonceOf("1"), nonce);

  // The new processors report the user's next change, once: the replaced
  // ones no longer listen.
  anyKey(session);
  tapShift(session);
  EXPECT_TRUE(session.option("ascii_mode"));
  EXPECT_NE(nonceOf("1"), nonce);
  EXPECT_EQ(events.take("state"), std::vector<std::string>{"moved_to state"});
}

// Each session applies a token once: a session that starts after it came
// (a new text field of the same window) starts in the window's mode.
TEST_F(AutoSwitchScriptTest, ANewSessionTakesTheCurrentTargetOnce) {
  writeTarget("0A1B2C3D:7", "1");
  RimeLuaSession first("luna_pinyin");
  anyKey(first);
  ASSERT_TRUE(first.option("ascii_mode"));

  RimeLuaSession second("luna_pinyin");
  EXPECT_FALSE(second.option("ascii_mode"));
  anyKey(second);
  EXPECT_TRUE(second.option("ascii_mode"));
  tapShift(second);
  EXPECT_FALSE(second.option("ascii_mode"));
  anyKey(second);
  EXPECT_FALSE(second.option("ascii_mode"));
  nonceOf("0");
}

TEST_F(AutoSwitchScriptTest, NothingHappensWhileTheFeatureIsOff) {
  fs::remove(*folder / "enabled");
  writeTarget("0A1B2C3D:1", "1");
  RimeLuaSession session("luna_pinyin");
  anyKey(session);
  EXPECT_FALSE(session.option("ascii_mode"));
  tapShift(session);
  EXPECT_TRUE(session.option("ascii_mode"));
  tapShift(session);
  EXPECT_EQ(entries(), std::set<std::string>{"target"});

  // The token was not used up while off.
  enable();
  anyKey(session);
  EXPECT_TRUE(session.option("ascii_mode"));

  // Without the folder: nothing is read, nothing is made.
  fs::remove_all(*folder);
  tapShift(session);
  anyKey(session);
  EXPECT_FALSE(fs::exists(*folder));
}

TEST_F(AutoSwitchScriptTest, TargetsThatAreNotWholeLinesAreIgnored) {
  const std::string lines[] = {
      "0A1B2C3D:1\t1",           // no line end: not a whole line
      "0A1B2C3D:1\t2\n",         // no such mode
      "0A1B2C3D:1 1\n",          // no TAB
      "\t1\n",                   // no token
      std::string(70, 'X') + "\t1\n",  // longer than a line can be
      "",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    file::writeFileAtomically(*folder / "target", line);
    RimeLuaSession session("luna_pinyin");
    anyKey(session);
    EXPECT_FALSE(session.option("ascii_mode"));
  }
}

TEST_F(AutoSwitchScriptTest, ALinkNamedStateIsReplacedNotWrittenThrough) {
  const test::TempDir elsewhere;
  const fs::path victim = elsewhere.write("victim", "keep");
  fs::create_symlink(victim, *folder / "state");
  RimeLuaSession session("luna_pinyin");
  anyKey(session);

  tapShift(session);

  EXPECT_EQ(test::readAll(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(*folder / "state"));
  nonceOf("1");
}

// The temporary file's name is the report's nonce, "<run>-<count>", so the
// next one can be foretold: a link put there first is not written through,
// and that report is dropped.
TEST_F(AutoSwitchScriptTest, ALinkAtTheTemporaryNameIsNotWrittenThrough) {
  const test::TempDir elsewhere;
  const fs::path victim = elsewhere.write("victim", "keep");
  RimeLuaSession session("luna_pinyin");
  anyKey(session);
  tapShift(session);
  const std::string nonce = nonceOf("1");
  const std::size_t dash = nonce.rfind('-');
  ASSERT_NE(dash, std::string::npos) << nonce;
  const std::string next = nonce.substr(0, dash + 1) + std::to_string(std::stoll(nonce.substr(dash + 1)) + 1);
  const fs::path temporary = *folder / (".state-" + next + ".tmp");
  fs::create_symlink(victim, temporary);

  tapShift(session);

  EXPECT_EQ(test::readAll(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(temporary));
  EXPECT_EQ(nonceOf("1"), nonce);
}

TEST_F(AutoSwitchScriptTest, TypingIsUnaffected) {
  writeTarget("0A1B2C3D:1", "0");
  RimeLuaSession session("luna_pinyin");
  const std::vector<std::string> texts = test::textsOf(session.type("nihao"));
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "你好"), texts.end());
}

}  // namespace
}  // namespace vexo
