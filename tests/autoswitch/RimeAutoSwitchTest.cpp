// The auto-switch controller over a temporary home: real files, real
// inotify on a real main loop, the user defaults in memory; the desktop is
// a focus source driven by hand, and the installer, the input source and
// the input method's notifier are fakes. The tests play the processor's
// part of the cache folder with plain file calls.
#include "autoswitch/RimeAutoSwitch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/MacDictionarySync.h"
#include "kit/EventLoopWait.h"
#include "kit/FakeFocusSource.h"
#include "kit/FakeInputMethod.h"
#include "kit/NotPrivateFolders.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "platform/UserDefaults.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/File.h"
#include "support/MainQueue.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using namespace std::chrono_literals;
using InputMode = RimeAutoSwitch::InputMode;
using Request = InputMethodNotifier::Request;

const RunningApplication kEditor{100, "Editor"};
const RunningApplication kBrowser{200, "Browser"};
// Applications that name no class: known by their process only.
const RunningApplication kNameless{300, std::nullopt};
const RunningApplication kRemote{0, std::nullopt};

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

ino_t inodeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

class RimeAutoSwitchTest : public ::testing::Test {
 protected:
  // A controller as a launch makes it: the stored values as they are now.
  RimeAutoSwitch& make() {
    controller_.reset();
    RimeAutoSwitch::Parts parts;
    parts.install = [this] {
      ++installs_;
      if (holdInstall_) holdInstall_();
      if (installFailure_) throw AppError(*installFailure_);
      return installChanges_;
    };
    // A launch connects on a thread of its own: the desktop is read only
    // in the half that runs on the main loop.
    parts.connectFocusSource = [this]() -> FocusSourceAttach {
      if (focusFailure_) throw AppError(*focusFailure_);
      return [this](EventLoop& loop) -> std::unique_ptr<FocusSource> {
        EXPECT_EQ(&loop, &loop_);
        ++sourcesOpened_;
        return std::make_unique<test::FakeFocusSourceView>(desktop_);
      };
    };
    parts.inputSourceChanges = &inputMethod_.changes;
    controller_ = std::make_unique<RimeAutoSwitch>(loop_, std::move(parts));
    return *controller_;
  }

  // A controller turned on by the toggle, with `application` frontmost
  // and its window `window` focused.
  RimeAutoSwitch& enabledWith(const RunningApplication& application, std::optional<FocusSource::WindowId> window) {
    desktop_.frontmost = application;
    if (window) desktop_.windows[application.pid] = *window;
    RimeAutoSwitch& controller = make();
    controller.setEnabled(true);
    EXPECT_TRUE(controller.isActive());
    return controller;
  }

  // A launch, run until its work on the main queue is done.
  void start(RimeAutoSwitch& controller) {
    controller.start();
    ASSERT_TRUE(loop_.runUntil([&] { return !controller.isStarting(); }, 20s));
  }

  fs::path folder() const { return home_ / ".cache/VexoAutoSwitch"; }

  // "target" as the processor reads it; none when missing.
  std::optional<std::string> target() const { return file::readFile(folder() / "target", 4096); }
  // The line the controller writes for its `seq`th target.
  std::string line(std::uint64_t seq, char mode) const {
    return controller_->sessionID() + ":" + std::to_string(seq) + "\t" + mode + "\n";
  }
  // The mode character of the current "target" line.
  char targetMode() const {
    const std::optional<std::string> text = target();
    if (!text || text->size() < 2) {
      ADD_FAILURE() << "no target line";
      return '?';
    }
    return (*text)[text->size() - 2];
  }

  // Puts a report into place as the processor does: a finished file
  // renamed over "state".
  void putState(const std::string& content) const {
    const fs::path temporary = folder() / ".state-test.tmp";
    std::ofstream(temporary, std::ios::binary) << content;
    fs::rename(temporary, folder() / "state");
  }
  // The user changes the mode to `value` while the focus is where it is:
  // the report, then the controller reads it.
  void userChoose(char value, const std::string& nonce) {
    putState(std::string(1, value) + "\t" + nonce);
    controller_->readState();
  }

  std::optional<std::map<std::string, std::string>> storedAppModes() const {
    return defaults_->stringMap(RimeAutoSwitch::kAppModesKey);
  }

  test::EnglishInterface english_;
  test::TempDir home_;
  test::ScopedEnv homeVariable_{"HOME", home_.path().string()};
  test::ScopedEnv cacheVariable_{"XDG_CACHE_HOME", std::nullopt};
  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  test::FakeInputMethodScope inputMethod_;
  std::shared_ptr<UserDefaults> defaults_ = inputMethod_.defaults;
  test::FakeFocusSource desktop_;  // outlives the controller's views of it

  // A launch installs on a thread of its own.
  std::atomic<int> installs_ = 0;
  // Runs inside the installer, on its thread, when set.
  std::function<void()> holdInstall_;
  bool installChanges_ = false;
  std::optional<std::string> installFailure_;
  std::optional<std::string> focusFailure_;
  int sourcesOpened_ = 0;
  std::unique_ptr<RimeAutoSwitch> controller_;
};

TEST_F(RimeAutoSwitchTest, EnablingPreparesThePrivateFolderAndTellsTheFocusedWindowsMode) {
  file::createPrivateFolders(folder());
  for (const char* leftover : {"state", "target"}) std::ofstream(folder() / leftover) << "1\told";
  // Privacy must not hang on the umask.
  const mode_t previous = ::umask(0);
  RimeAutoSwitch& controller = enabledWith(kEditor, 7);
  ::umask(previous);

  EXPECT_EQ(controller.cacheDirectory, folder());
  EXPECT_EQ(installs_, 1);
  EXPECT_TRUE(controller.isEnabled.get());
  EXPECT_FALSE(controller.needsAccessibilityPermission.get());
  EXPECT_EQ(defaults_->boolValue(RimeAutoSwitch::kEnabledKey), true);
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(test::readAll(folder() / "enabled"), "");
  EXPECT_EQ(modeOf(folder() / "enabled"), 0600u);
  EXPECT_FALSE(fs::exists(folder() / "state"));
  // The frontmost window, unknown: "no mode", in a line of this run.
  const std::string& session = controller.sessionID();
  ASSERT_EQ(session.size(), 8u);
  EXPECT_EQ(session.find_first_not_of("0123456789ABCDEF"), std::string::npos) << session;
  EXPECT_EQ(target(), line(1, '-'));
  EXPECT_EQ(modeOf(folder() / "target"), 0600u);
  EXPECT_EQ(controller.currentFocus()->window, (AXWindowToken{100, 7}));

  // Enabling again while active installs nothing and rewrites no file.
  const ino_t enabled = inodeOf(folder() / "enabled");
  const ino_t written = inodeOf(folder() / "target");
  controller.setEnabled(true);
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(sourcesOpened_, 1);
  EXPECT_EQ(inodeOf(folder() / "enabled"), enabled);
  EXPECT_EQ(inodeOf(folder() / "target"), written);
  EXPECT_TRUE(controller.isEnabled.get());

  controller.setEnabled(false);
  EXPECT_FALSE(controller.isActive());
  EXPECT_FALSE(controller.isEnabled.get());
  EXPECT_EQ(defaults_->boolValue(RimeAutoSwitch::kEnabledKey), false);
  // Nothing is left behind, the folder included.
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_FALSE(controller.currentFocus());
  EXPECT_FALSE(controller.error.get());
}

TEST_F(RimeAutoSwitchTest, AReportThroughTheFolderIsLearnedForTheWindowAndTheApplication) {
  RimeAutoSwitch& controller = enabledWith(kEditor, 7);
  putState("1\ta");
  ASSERT_TRUE(test::runLoopUntil(loop_, [&] { return controller.targetSeq() == 2; }));
  EXPECT_EQ(target(), line(2, '1'));
  EXPECT_EQ(controller.windowModes(), (std::unordered_map<AXWindowToken, InputMode>{{{100, 7}, InputMode::english}}));
  EXPECT_EQ(controller.appModes(), (std::map<std::string, InputMode>{{"Editor", InputMode::english}}));
  EXPECT_EQ(storedAppModes(), (std::map<std::string, std::string>{{"Editor", "en"}}));

  // The same report read again is handled already.
  controller.readState();
  EXPECT_EQ(controller.targetSeq(), 2u);

  // A report already in place of the same mode: the application's stored
  // memory is not written again, the processor still gets its answer.
  defaults_->remove(RimeAutoSwitch::kAppModesKey);
  userChoose('1', "b");
  EXPECT_EQ(target(), line(3, '1'));
  EXPECT_EQ(storedAppModes(), std::nullopt);
}

// What counts as a report: each case starts from a fresh activation with
// the Editor's window focused.
TEST_F(RimeAutoSwitchTest, OnlyWellFormedReportsCount) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& state)> put;
    char learned;  // the mode learned, or 0 for none
  };
  const auto text = [](std::string content) {
    return [content](const fs::path& state) {
      const fs::path temporary = state.string() + ".tmp";
      std::ofstream(temporary, std::ios::binary) << content;
      fs::rename(temporary, state);
    };
  };
  const test::TempDir elsewhere;
  const fs::path real = elsewhere.write("report", "1\tlinked");
  const Case cases[] = {
      {"no TAB", text("1"), 0},
      {"a TAB only", text("1\t"), 0},
      {"empty", text(""), 0},
      {"white space and line ends around it", text(" 0\tabc\n"), '0'},
      {"another value", text("2\ta"), 0},
      {"a nonce with TABs", text("1\tabc\tx"), '1'},
      {"not UTF-8", text("1\t\xff\xfe"), 0},
      {"as large as a report may be", text("1\t" + std::string(RimeAutoSwitch::kStateLimit - 2, 'n')), '1'},
      {"larger", text("1\t" + std::string(RimeAutoSwitch::kStateLimit - 1, 'n')), 0},
      {"a link to a report", [&](const fs::path& state) { fs::create_symlink(real, state); }, 0},
      {"a folder", [](const fs::path& state) { fs::create_directory(state); }, 0},
      {"a FIFO", [](const fs::path& state) { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults_->remove(RimeAutoSwitch::kAppModesKey);
    RimeAutoSwitch& controller = enabledWith(kEditor, 7);
    c.put(folder() / "state");
    controller.readState();
    if (c.learned) {
      EXPECT_EQ(target(), line(2, c.learned));
      EXPECT_EQ(controller.windowModes().size(), 1u);
    } else {
      EXPECT_EQ(target(), line(1, '-'));
      EXPECT_TRUE(controller.windowModes().empty());
    }
    controller.stop();
    fs::remove_all(folder());
  }
}

TEST_F(RimeAutoSwitchTest, ANonceCountsOnceAndOnlyWhenItsReportIsValid) {
  RimeAutoSwitch& controller = enabledWith(kEditor, 7);
  // Not a report: its nonce may come again with a valid value.
  userChoose('2', "n1");
  EXPECT_EQ(controller.targetSeq(), 1u);
  userChoose('0', "n1");
  EXPECT_EQ(target(), line(2, '0'));
  // The nonce with the further TABs is the whole of it.
  putState("1\tn2\tx");
  controller.readState();
  EXPECT_EQ(target(), line(3, '1'));
  userChoose('0', "n2\tx");
  EXPECT_EQ(controller.targetSeq(), 3u);
  userChoose('0', "n2");
  EXPECT_EQ(target(), line(4, '0'));
}

TEST_F(RimeAutoSwitchTest, AReportWithoutAFocusIsOnlyUsedUp) {
  RimeAutoSwitch& controller = make();
  controller.setEnabled(true);
  ASSERT_TRUE(controller.isActive());
  EXPECT_FALSE(controller.currentFocus());
  EXPECT_EQ(target(), std::nullopt);

  userChoose('1', "early");
  EXPECT_EQ(target(), std::nullopt);
  EXPECT_EQ(controller.targetSeq(), 0u);

  desktop_.activate(kEditor, 7);
  EXPECT_EQ(target(), line(1, '-'));
  controller.readState();  // the same report, now with a focus: used up already
  EXPECT_EQ(controller.targetSeq(), 1u);
  EXPECT_TRUE(controller.appModes().empty());
  EXPECT_TRUE(controller.windowModes().empty());
}

TEST_F(RimeAutoSwitchTest, AWindowsModeComesBeforeItsApplications) {
  RimeAutoSwitch& controller = enabledWith(kEditor, 7);
  userChoose('1', "a");
  desktop_.focusWindow(100, 8);  // another window of the Editor: the application's mode
  EXPECT_EQ(targetMode(), '1');
  userChoose('0', "b");
  EXPECT_EQ(controller.appModes().at("Editor"), InputMode::chinese);
  EXPECT_EQ(storedAppModes(), (std::map<std::string, std::string>{{"Editor", "zh"}}));

  desktop_.focusWindow(100, 7);
  EXPECT_EQ(targetMode(), '1');
  desktop_.activate(kBrowser, 9);  // unknown window, application without memory
  EXPECT_EQ(targetMode(), '-');
  desktop_.activate(kEditor, 8);
  EXPECT_EQ(targetMode(), '0');
}

TEST_F(RimeAutoSwitchTest, WindowMemoryStopsAt512Windows) {
  RimeAutoSwitch& controller = enabledWith(kEditor, 1);
  for (FocusSource::WindowId window = 1; window <= RimeAutoSwitch::kWindowLimit; ++window) {
    desktop_.focusWindow(100, window);
    userChoose('1', "w" + std::to_string(window));
  }
  ASSERT_EQ(controller.windowModes().size(), RimeAutoSwitch::kWindowLimit);

  // One of them changes its mode: nothing is dropped.
  desktop_.focusWindow(100, 300);
  userChoose('0', "again");
  EXPECT_EQ(controller.windowModes().size(), RimeAutoSwitch::kWindowLimit);
  EXPECT_EQ(controller.windowModes().at({100, 300}), InputMode::chinese);

  // A 513th window: the memory starts over with it alone.
  desktop_.focusWindow(100, 513);
  userChoose('1', "new");
  EXPECT_EQ(controller.windowModes(), (std::unordered_map<AXWindowToken, InputMode>{{{100, 513}, InputMode::english}}));
  desktop_.focusWindow(100, 300);
  EXPECT_EQ(targetMode(), '1');  // the application's mode now
}

TEST_F(RimeAutoSwitchTest, StoredApplicationModesLoadWhenEveryValueIsText) {
  struct Case {
    const char* name;
    std::optional<nlohmann::json> stored;
    std::map<std::string, InputMode> loaded;
  };
  const Case cases[] = {
      {"absent", std::nullopt, {}},
      {"en, zh and fr", nlohmann::json{{"Editor", "en"}, {"Browser", "zh"}, {"Game", "fr"}},
       {{"Editor", InputMode::english}, {"Browser", InputMode::chinese}}},
      {"one value not text", nlohmann::json{{"Editor", "en"}, {"Browser", 1}}, {}},
      {"not a dictionary", nlohmann::json("en"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      defaults_->setValue(RimeAutoSwitch::kAppModesKey, *c.stored);
    } else {
      defaults_->remove(RimeAutoSwitch::kAppModesKey);
    }
    EXPECT_EQ(make().appModes(), c.loaded);
  }

  // A loaded mode is what a new window of the application gets.
  defaults_->setValue(RimeAutoSwitch::kAppModesKey, nlohmann::json{{"Editor", "en"}});
  enabledWith(kEditor, 7);
  EXPECT_EQ(targetMode(), '1');
}

TEST_F(RimeAutoSwitchTest, ProcessesWithoutAnIdentifierAreRememberedForTheirLifeOnly) {
  RimeAutoSwitch& controller = enabledWith(kNameless, 5);
  userChoose('1', "a");
  EXPECT_EQ(controller.processModes(), (std::unordered_map<std::int32_t, InputMode>{{300, InputMode::english}}));
  EXPECT_TRUE(controller.appModes().empty());
  EXPECT_FALSE(defaults_->contains(RimeAutoSwitch::kAppModesKey));

  desktop_.activate(kBrowser, 9);
  desktop_.activate(kNameless, 6);  // another of its windows: the process's mode
  EXPECT_EQ(targetMode(), '1');
  // The memory outlives a stop, not the process.
  controller.setEnabled(false);
  controller.setEnabled(true);
  EXPECT_EQ(targetMode(), '1');
  desktop_.terminate(300);
  EXPECT_TRUE(controller.processModes().empty());
  EXPECT_TRUE(controller.windowModes().empty());
  // A new program that got the same process id starts with nothing.
  desktop_.activate(kNameless, 6);
  EXPECT_EQ(targetMode(), '-');

  // Windows of remote programs have no process: only the window is
  // remembered, since nothing ties its neighbours to one program.
  desktop_.activate(kRemote, 11);
  userChoose('0', "b");
  EXPECT_EQ(controller.windowModes().count({0, 11}), 1u);
  EXPECT_TRUE(controller.processModes().empty());
  desktop_.focusWindow(0, 12);
  EXPECT_EQ(targetMode(), '-');
  EXPECT_FALSE(defaults_->contains(RimeAutoSwitch::kAppModesKey));
}

TEST_F(RimeAutoSwitchTest, ATerminatedProcessLeavesItsApplicationsMode) {
  RimeAutoSwitch& controller = enabledWith(kEditor, 7);
  userChoose('0', "a");
  desktop_.activate(kBrowser, 9);
  userChoose('1', "b");
  desktop_.terminate(100);
  EXPECT_EQ(controller.windowModes(), (std::unordered_map<AXWindowToken, InputMode>{{{200, 9}, InputMode::english}}));
  EXPECT_EQ(controller.appModes().at("Editor"), InputMode::chinese);
  desktop_.activate(RunningApplication{101, "Editor"}, 7);
  EXPECT_EQ(targetMode(), '0');
}

TEST_F(RimeAutoSwitchTest, WithoutWindowsModesAreRememberedPerApplication) {
  desktop_.trusted = false;
  RimeAutoSwitch& controller = enabledWith(kEditor, 7);
  EXPECT_TRUE(controller.isEnabled.get());
  EXPECT_TRUE(controller.needsAccessibilityPermission.get());
  userChoose('1', "a");
  EXPECT_TRUE(controller.windowModes().empty());
  EXPECT_EQ(controller.appModes().at("Editor"), InputMode::english);

  // Back in the application's own window after granting it.
  desktop_.trusted = true;
  controller.appDidBecomeActive();
  EXPECT_FALSE(controller.needsAccessibilityPermission.get());
  EXPECT_EQ(controller.currentFocus()->window, (AXWindowToken{100, 7}));
}

TEST_F(RimeAutoSwitchTest, StopAndActivationAgainKeepMemoryAndTheSequence) {
  RimeAutoSwitch& controller = enabledWith(kEditor, 7);
  userChoose('1', "a");
  controller.setEnabled(false);
  EXPECT_FALSE(fs::exists(folder() / "target"));
  EXPECT_FALSE(fs::exists(folder() / "enabled"));
  EXPECT_FALSE(controller.isActive());
  // Nothing is read or followed while off.
  desktop_.activate(kBrowser, 9);
  EXPECT_EQ(controller.targetSeq(), 2u);

  desktop_.activate(kEditor, 7);
  controller.setEnabled(true);
  EXPECT_EQ(installs_, 2);
  EXPECT_EQ(target(), line(3, '1'));
  // The last report's nonce was forgotten with the stop: a processor that
  // starts its count again is heard.
  userChoose('0', "a");
  EXPECT_EQ(target(), line(4, '0'));
}

// A failure with a lasting cause would otherwise come back at every launch.
TEST_F(RimeAutoSwitchTest, AFailedLaunchStoresTheSwitchOff) {
  struct Case {
    const char* name;
    std::optional<std::string> focus;
    std::optional<std::string> install;
    int installs;
  };
  const Case cases[] = {
      {"no display", "No X11 display.", std::nullopt, 0},
      {"the installer", std::nullopt, "Rime is not deployed yet.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installs_ = 0;
    focusFailure_ = c.focus;
    installFailure_ = c.install;
    defaults_->setBool(RimeAutoSwitch::kEnabledKey, true);
    desktop_.frontmost = kEditor;
    RimeAutoSwitch& controller = make();
    ASSERT_TRUE(controller.isEnabled.get());
    start(controller);
    EXPECT_FALSE(controller.isActive());
    EXPECT_FALSE(controller.isEnabled.get());
    EXPECT_FALSE(controller.needsAccessibilityPermission.get());
    EXPECT_EQ(controller.error.get(), c.focus ? c.focus : c.install);
    EXPECT_EQ(defaults_->boolValue(RimeAutoSwitch::kEnabledKey), false);
    EXPECT_EQ(installs_, c.installs);
    EXPECT_FALSE(fs::exists(folder() / "enabled"));

    // The next launch starts off, without trying again or a second alert.
    const int installs = installs_;
    RimeAutoSwitch& next = make();
    start(next);
    EXPECT_FALSE(next.isEnabled.get());
    EXPECT_FALSE(next.isActive());
    EXPECT_FALSE(next.error.get());
    EXPECT_EQ(installs_, installs);
  }
}

// The launch connects, installs and prepares the folder off the main
// thread; the rest follows on the main queue. A quit (the stop sequence's
// stop) or the switch turned off meanwhile waits for that thread and has
// the last word: the launch's end, already queued, does nothing.
TEST_F(RimeAutoSwitchTest, ALaunchActivatesUnlessSomethingComesFirst) {
  enum class Meanwhile { nothing, quit, switchedOff };
  for (const Meanwhile meanwhile : {Meanwhile::nothing, Meanwhile::quit, Meanwhile::switchedOff}) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    defaults_->setBool(RimeAutoSwitch::kEnabledKey, true);
    desktop_.frontmost = kEditor;
    desktop_.windows[kEditor.pid] = 7;
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    holdInstall_ = [&entered, released] {
      entered.set_value();
      released.wait_for(30s);
    };
    RimeAutoSwitch& controller = make();
    controller.start();
    const bool inside = entered.get_future().wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(controller.isStarting());
    EXPECT_FALSE(controller.isActive());
    // The folder is prepared after the installer returns, while the main
    // thread goes on.
    release.set_value();
    ASSERT_TRUE(inside);
    if (meanwhile == Meanwhile::quit) controller.stop();
    if (meanwhile == Meanwhile::switchedOff) controller.setEnabled(false);
    if (meanwhile != Meanwhile::nothing) {
      EXPECT_FALSE(controller.isStarting());
    }
    bool queued = false;
    MainQueue::shared().post([&queued] { queued = true; });
    ASSERT_TRUE(loop_.runUntil([&] { return queued && !controller.isStarting(); }, 20s));

    EXPECT_FALSE(controller.error.get());
    if (meanwhile == Meanwhile::nothing) {
      EXPECT_TRUE(controller.isActive());
      EXPECT_EQ(test::readAll(folder() / "enabled"), "");
      EXPECT_EQ(target(), line(1, '-'));
      EXPECT_EQ(controller.currentFocus()->window, (AXWindowToken{100, 7}));
      controller.stop();
    } else {
      EXPECT_FALSE(controller.isActive());
      EXPECT_FALSE(fs::exists(folder() / "enabled"));
      EXPECT_FALSE(fs::exists(folder() / "target"));
      EXPECT_FALSE(controller.currentFocus());
    }
    // A quit keeps the switch for the next launch.
    EXPECT_EQ(controller.isEnabled.get(), meanwhile != Meanwhile::switchedOff);
    EXPECT_EQ(defaults_->boolValue(RimeAutoSwitch::kEnabledKey), meanwhile != Meanwhile::switchedOff);
    holdInstall_ = nullptr;
    controller_.reset();
  }
}

TEST_F(RimeAutoSwitchTest, AFailedToggleStoresTheSwitchOff) {
  installFailure_ = "The Lua plugin is missing.";
  defaults_->setBool(RimeAutoSwitch::kEnabledKey, true);
  RimeAutoSwitch& controller = make();
  controller.setEnabled(true);
  EXPECT_FALSE(controller.isEnabled.get());
  EXPECT_FALSE(controller.isActive());
  EXPECT_EQ(controller.error.get(), "The Lua plugin is missing.");
  EXPECT_EQ(defaults_->boolValue(RimeAutoSwitch::kEnabledKey), false);

  // A success leaves the error for the window to reset.
  installFailure_.reset();
  controller.setEnabled(true);
  EXPECT_TRUE(controller.isEnabled.get());
  EXPECT_EQ(controller.error.get(), "The Lua plugin is missing.");
}

TEST_F(RimeAutoSwitchTest, ACacheFolderThatIsNotPrivateIsRefused) {
  for (const test::NotPrivateFolder& kind : test::notPrivateFolders()) {
    SCOPED_TRACE(kind.name);
    if (kind.needsRoot && ::geteuid() != 0) continue;
    const test::TempDir cache;
    const test::ScopedEnv cacheVariable("XDG_CACHE_HOME", cache.path().string());
    const fs::path place = cache / "VexoAutoSwitch";
    kind.make(place);
    desktop_.frontmost = kEditor;
    RimeAutoSwitch& controller = make();
    EXPECT_EQ(controller.cacheDirectory, place);
    controller.setEnabled(true);
    EXPECT_FALSE(controller.isActive());
    EXPECT_FALSE(controller.isEnabled.get());
    ASSERT_TRUE(controller.error.get());
    EXPECT_NE(controller.error.get()->find(place.string()), std::string::npos) << *controller.error.get();
    // Nothing was written there, nor where a link leads.
    for (const fs::path& where : {place, fs::path(place.string() + "-real")}) {
      if (fs::is_directory(where)) {
        EXPECT_TRUE(fs::is_empty(where)) << where;
      }
    }
  }
}

TEST_F(RimeAutoSwitchTest, AnUnwritableEnabledFileFailsTheActivation) {
  fs::create_directories(folder() / "enabled" / "in-the-way");
  fs::permissions(folder(), fs::perms::owner_all);
  RimeAutoSwitch& controller = make();
  desktop_.frontmost = kEditor;
  controller.setEnabled(true);
  EXPECT_FALSE(controller.isActive());
  EXPECT_TRUE(controller.error.get());
  EXPECT_FALSE(fs::exists(folder() / "target"));
}

TEST_F(RimeAutoSwitchTest, ARedeployWaitsUntilRimeIsNoLongerCurrent) {
  installChanges_ = true;
  inputMethod_.monitor->set(test::FakeInputMethodScope::kRime);
  RimeAutoSwitch& controller = enabledWith(kEditor, 7);
  inputMethod_.settle(loop_);
  EXPECT_TRUE(inputMethod_.notifier->posted().empty());
  EXPECT_EQ(defaults_->boolValue(kPendingResourceReloadKey), true);

  inputMethod_.changeSourceTo(loop_, test::FakeInputMethodScope::kKeyboard);
  EXPECT_EQ(inputMethod_.notifier->posted(), std::vector<Request>{Request::reload});
  EXPECT_FALSE(defaults_->contains(kPendingResourceReloadKey));

  // Off, nobody polls the input method for this feature.
  controller.setEnabled(false);
  EXPECT_FALSE(inputMethod_.changes.isPolling());
}

TEST_F(RimeAutoSwitchTest, ARedeployGoesOutAtOnceWhenRimeIsNotCurrent) {
  installChanges_ = true;
  enabledWith(kEditor, 7);
  inputMethod_.settle(loop_);
  EXPECT_EQ(inputMethod_.notifier->posted(), std::vector<Request>{Request::reload});
}

TEST_F(RimeAutoSwitchTest, StoppingWithoutHavingRunRemovesWhatAnEarlierRunLeft) {
  file::createPrivateFolders(folder());
  for (const char* name : {"enabled", "target", "state"}) std::ofstream(folder() / name) << "x";
  std::ofstream(folder() / "other") << "x";
  RimeAutoSwitch& controller = make();
  controller.start();  // the switch is off
  EXPECT_TRUE(fs::exists(folder() / "enabled"));
  controller.stop();
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder()), fs::directory_iterator()),
            std::vector<fs::path>{folder() / "other"});

  // A link in the folder's place is not followed.
  const test::TempDir elsewhere;
  const fs::path kept = elsewhere.write("enabled", "");
  fs::remove_all(folder());
  fs::create_directory_symlink(elsewhere.path(), folder());
  controller.stop();
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
}  // namespace vexo
