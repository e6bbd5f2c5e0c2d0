// The screen-words controller over a temporary home: real folders, a real
// marker watch (inotify) and words file on a real main loop, and a real
// ScreenReader over a fake desktop and scripted recognizers. The login
// session, the screens' sleep, the input method's exit, the keyboard grab,
// the focus, the input source and the installer are fakes the tests drive.
// The tests play the translator's part: they create and remove the
// "composing" marker with plain file calls.
#include "screenwords/ScreenWordSuggestions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/MacDictionarySync.h"
#include "kit/FakeFocusSource.h"
#include "kit/FakeInputMethod.h"
#include "kit/NotPrivateFolders.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "kit/XClientConnection.h"
#include "kit/XvfbServer.h"
#include "platform/DisplaySource.h"
#include "platform/UserDefaults.h"
#include "screenwords/CompositionMonitor.h"
#include "screenwords/Snapshot.h"
#include "support/File.h"
#include "support/MainQueue.h"
#include "ScreenRig.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vexo {
namespace {

using Request = InputMethodNotifier::Request;

constexpr std::uint32_t kScreen = 1;
const std::vector<std::string> kLines{"屏幕 Glance"};

// What a reader was made with, kept to call it late.
struct MadeReader {
  ScreenReader::Update update;
  ScreenReader::Status status;
};

class ScreenWordSuggestionsTest : public ::testing::Test {
 protected:
  ScreenWordSuggestionsTest() {
    rig_.source->setDisplays({Display{kScreen, {0, 0, 800, 600}, false}});
    rig_.script.setScene(1, test::confidentLines(kLines));
    inputMethod_.monitor->set(test::FakeInputMethodScope::kRime);
  }

  ~ScreenWordSuggestionsTest() override {
    controller_.reset();
    rig_.drain();
  }

  // A controller as a launch makes it: the stored switch as it is now.
  ScreenWordSuggestions& make() {
    controller_.reset();
    ScreenWordSuggestions::Parts parts;
    parts.install = [this] {
      ++installs_;
      if (installFailure_) throw AppError(*installFailure_);
      return installChanges_;
    };
    parts.makeReader = [this](ScreenReader::Update update, ScreenReader::Status status) {
      readers_.push_back({update, status});
      ScreenReader::Services services{rig_.source, rig_.pool, {}, 10ms};
      return std::make_unique<ScreenReader>(std::move(update), std::move(status), std::move(services));
    };
    parts.warmUp = [this] { ++warmUps_; };
    parts.coolDown = [this] { ++coolDowns_; };
    parts.displays = rig_.source;
    parts.openFocusSource = [this](EventLoop& loop) -> std::unique_ptr<FocusSource> {
      EXPECT_EQ(&loop, &rig_.loop);
      if (focusFailure_) std::rethrow_exception(focusFailure_);
      return std::make_unique<test::FakeFocusSourceView>(desktop_);
    };
    parts.watchLoginSession = [this](std::function<void(bool)> changed) {
      loginChanged_ = std::move(changed);
      return Subscription([this] { loginChanged_ = nullptr; });
    };
    parts.watchScreensAsleep = [this](std::function<void()> asleep) {
      if (sleepFailure_) std::rethrow_exception(sleepFailure_);
      screensAsleep_ = std::move(asleep);
      return Subscription([this] { screensAsleep_ = nullptr; });
    };
    parts.watchInputMethodExit = [this](std::function<void()> exited) {
      inputMethodExited_ = std::move(exited);
      return Subscription([this] { inputMethodExited_ = nullptr; });
    };
    // Answered as X answers: later, on the main thread.
    if (!realGrabCheck_) parts.askSecureInput = [this](std::function<void(std::optional<bool>)> answer) {
      ++secureInputQuestions_;
      MainQueue::shared().post([answer = std::move(answer), grabbed = secureInput_] { answer(grabbed); });
    };
    parts.inputSourceChanges = &inputMethod_.changes;
    parts.clock = [this] { return now_; };
    controller_ = std::make_unique<ScreenWordSuggestions>(rig_.loop, std::move(parts));
    return *controller_;
  }

  // A controller turned on by the toggle.
  ScreenWordSuggestions& enabled() {
    ScreenWordSuggestions& controller = make();
    controller.startObserving();
    controller.setEnabled(true);
    EXPECT_TRUE(controller.isRunning()) << controller.error.get().value_or("");
    rig_.drain();  // the watch's first event: the marker left from before
    // The input source as the poll publishes it.
    inputMethod_.settle(rig_.loop);
    return controller;
  }

  fs::path folder() const { return home_ / ".cache/Glanceword"; }
  fs::path marker() const { return folder() / "activity/composing"; }
  fs::path wordsFile() const { return folder() / Snapshot::kFileName; }
  std::optional<std::string> words() const { return file::readFile(wordsFile(), 1 << 20); }

  // The translator's part: the marker appears, and the controller hears of
  // it.
  void compose() {
    std::ofstream(marker()) << "";
    rig_.drain();
  }
  void endComposing() {
    fs::remove(marker());
    rig_.drain();
  }

  // A composition that reads the screen until the words file holds the
  // words on it.
  void composeUntilWordsAreWritten() {
    // The fake display shows a frame once: each session's capture needs it.
    rig_.source->show(kScreen, test::sceneFrame(1));
    compose();
    ASSERT_TRUE(controller_->isCapturing());
    const WordIndex::Entry first = test::entriesOf(kLines).front();
    ASSERT_TRUE(rig_.runUntil([&] {
      const std::optional<std::string> text = words();
      return text && text->find(first.code + "\t" + first.word + "\t0\n") != std::string::npos;
    })) << words().value_or("(no file)");
  }

  std::optional<bool> storedSwitch() const { return defaults_->boolValue(ScreenWordSuggestions::kEnabledKey); }

  test::EnglishInterface english_;
  test::TempDir home_;
  test::ScopedEnv homeVariable_{"HOME", home_.path().string()};
  test::ScopedEnv cacheVariable_{"XDG_CACHE_HOME", std::nullopt};
  test::ScreenRig rig_;
  test::FakeInputMethodScope inputMethod_;
  std::shared_ptr<UserDefaults> defaults_ = inputMethod_.defaults;
  test::FakeFocusSource desktop_;

  int installs_ = 0;
  bool installChanges_ = false;
  std::optional<std::string> installFailure_;
  int warmUps_ = 0;
  int coolDowns_ = 0;
  std::exception_ptr sleepFailure_;
  std::exception_ptr focusFailure_;
  std::optional<bool> secureInput_ = false;
  int secureInputQuestions_ = 0;
  // The controller asks the X server of DISPLAY itself.
  bool realGrabCheck_ = false;
  // The words file's clock, which the tests move on by hand.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::function<void(bool)> loginChanged_;
  std::function<void()> screensAsleep_;
  std::function<void()> inputMethodExited_;
  std::vector<MadeReader> readers_;
  std::unique_ptr<ScreenWordSuggestions> controller_;
};

TEST_F(ScreenWordSuggestionsTest, TheToggleRunsTheFeatureAndStoresTheSwitch) {
  ScreenWordSuggestions& controller = enabled();
  EXPECT_EQ(controller.cacheDirectory, folder());
  EXPECT_TRUE(controller.isEnabled.get());
  EXPECT_FALSE(controller.needsPermission.get());
  EXPECT_EQ(storedSwitch(), true);
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(warmUps_, 1);
  EXPECT_TRUE(fs::exists(folder() / "activity/enabled"));
  EXPECT_FALSE(controller.isCapturing());

  // On again while running: nothing is installed twice.
  controller.setEnabled(true);
  EXPECT_EQ(installs_, 1);

  composeUntilWordsAreWritten();
  controller.setEnabled(false);
  EXPECT_FALSE(controller.isRunning());
  EXPECT_FALSE(controller.isCapturing());
  EXPECT_FALSE(controller.isEnabled.get());
  EXPECT_EQ(storedSwitch(), false);
  EXPECT_FALSE(fs::exists(folder() / "activity/enabled"));
  EXPECT_FALSE(fs::exists(wordsFile()));
  EXPECT_FALSE(fs::exists(folder())) << "an empty folder was left behind";
  EXPECT_EQ(coolDowns_, 1) << "what the feature kept loaded stays after it was switched off";
  controller.setEnabled(false);
  EXPECT_EQ(coolDowns_, 1);
  EXPECT_FALSE(loginChanged_ == nullptr) << "the login session is followed until observing stops";
  controller.stopObserving();
  EXPECT_TRUE(loginChanged_ == nullptr);
  EXPECT_TRUE(screensAsleep_ == nullptr);
  EXPECT_TRUE(inputMethodExited_ == nullptr);
}

TEST_F(ScreenWordSuggestionsTest, ALaunchResumesWhatTheStoredSwitchSays) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored);
    defaults_->setBool(ScreenWordSuggestions::kEnabledKey, stored);
    ScreenWordSuggestions& controller = make();
    EXPECT_EQ(controller.isEnabled.get(), stored);
    controller.startObserving();
    EXPECT_EQ(controller.isRunning(), stored);
    // Termination: everything stops, the switch stays for the next launch.
    controller.stop();
    EXPECT_FALSE(controller.isRunning());
    EXPECT_EQ(storedSwitch(), stored);
  }
}

TEST_F(ScreenWordSuggestionsTest, AMarkerStartsCaptureOnlyWhenEveryGateIsOpen) {
  struct Case {
    const char* name;
    std::optional<InputSource> source;
    std::optional<bool> secureInput;
    bool sessionActive;
    bool capture;
  };
  const Case cases[] = {
      {"the input method composing", test::FakeInputMethodScope::kRime, false, true, true},
      {"another input source", test::FakeInputMethodScope::kKeyboard, false, true, false},
      {"the input source cannot be told", std::nullopt, false, true, false},
      {"another client grabs the keyboard", test::FakeInputMethodScope::kRime, true, true, false},
      {"the grab cannot be told", test::FakeInputMethodScope::kRime, std::nullopt, true, false},
      {"the session switched away", test::FakeInputMethodScope::kRime, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    readers_.clear();
    inputMethod_.monitor->set(c.source);
    secureInput_ = c.secureInput;
    ScreenWordSuggestions& controller = enabled();
    loginChanged_(c.sessionActive);
    rig_.drain();
    compose();
    EXPECT_EQ(controller.isCapturing(), c.capture);
    EXPECT_EQ(controller.shouldCapture(), c.capture);
    EXPECT_EQ(readers_.size(), c.capture ? 1u : 0u);
    // Another event of the activity folder starts no second reader.
    std::ofstream(folder() / "activity/other") << "";
    rig_.drain();
    EXPECT_EQ(readers_.size(), c.capture ? 1u : 0u);
    fs::remove(folder() / "activity/other");
    controller.setEnabled(false);
  }
}

TEST_F(ScreenWordSuggestionsTest, TheMarkerGoingKeepsTheWordsWhileAnotherSourceDropsThemAtOnce) {
  ScreenWordSuggestions& controller = enabled();
  composeUntilWordsAreWritten();
  const std::uint64_t session = controller.session();
  endComposing();
  EXPECT_FALSE(controller.isCapturing());
  EXPECT_NE(controller.session(), session);
  // Kept until the header it was written with expires.
  EXPECT_TRUE(fs::exists(wordsFile()));

  composeUntilWordsAreWritten();
  inputMethod_.changeSourceTo(rig_.loop, test::FakeInputMethodScope::kKeyboard);
  rig_.drain();
  EXPECT_FALSE(controller.isCapturing());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(wordsFile()));
}

TEST_F(ScreenWordSuggestionsTest, AGateThatClosesMidSessionStopsCaptureAtTheNextTick) {
  ScreenWordSuggestions& controller = enabled();
  composeUntilWordsAreWritten();
  // A grab says nothing by itself: the tick finds it.
  secureInput_ = true;
  ASSERT_TRUE(rig_.runUntil([&] { return !controller.isCapturing(); }));
  EXPECT_TRUE(fs::exists(marker())) << "only the capture stops";
  EXPECT_FALSE(fs::exists(wordsFile())) << "typing in private drops the words";
}

TEST_F(ScreenWordSuggestionsTest, CallbacksOfAnEarlierSessionAreIgnored) {
  ScreenWordSuggestions& controller = enabled();
  composeUntilWordsAreWritten();
  const MadeReader first = readers_.at(0);
  endComposing();
  composeUntilWordsAreWritten();
  ASSERT_EQ(readers_.size(), 2u);

  first.update(test::entriesOf({"stale"}));
  first.status(0, std::make_exception_ptr(AppError("from an old reader")));
  rig_.drain();
  EXPECT_EQ(words()->find("stale"), std::string::npos) << *words();
  EXPECT_TRUE(controller.isRunning());
  EXPECT_EQ(controller.error.get(), std::nullopt);
}

TEST_F(ScreenWordSuggestionsTest, AReaderWithoutDisplaysFailsTheFeatureOnlyWithAnError) {
  ScreenWordSuggestions& controller = enabled();
  composeUntilWordsAreWritten();
  // No display and no error: nothing happens.
  readers_.back().status(0, nullptr);
  EXPECT_TRUE(controller.isRunning());

  endComposing();

  // The next session cannot list the displays, and its real reader says so.
  rig_.source->failListing(std::make_exception_ptr(DisplayError(DisplayError::Kind::connectionLost, "gone")));
  compose();
  ASSERT_TRUE(rig_.runUntil([&] { return !controller.isRunning(); }));
  EXPECT_FALSE(controller.isEnabled.get());
  EXPECT_EQ(storedSwitch(), false);
  EXPECT_EQ(controller.error.get(), "Screen word suggestions lost the connection to the X11 display.");
  EXPECT_FALSE(fs::exists(wordsFile()));
  EXPECT_FALSE(fs::exists(folder() / "activity/enabled"));
}

TEST_F(ScreenWordSuggestionsTest, EachStopSignalClearsTheMarkerAndDropsTheWords) {
  struct Case {
    const char* name;
    std::function<void()> signal;
  };
  const Case cases[] = {
      {"another application activated", [this] { desktop_.activate(RunningApplication{42, "Editor"}); }},
      {"the screens went dark", [this] { screensAsleep_(); }},
      {"the input method quit", [this] { inputMethodExited_(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenWordSuggestions& controller = enabled();
    composeUntilWordsAreWritten();
    c.signal();
    rig_.drain();
    EXPECT_FALSE(controller.isCapturing());
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(wordsFile()));
    EXPECT_TRUE(controller.isRunning());
    controller.setEnabled(false);
  }
}

TEST_F(ScreenWordSuggestionsTest, ASessionSwitchClearsTheWordsAndComingBackOnlyReopensTheGate) {
  ScreenWordSuggestions& controller = enabled();
  composeUntilWordsAreWritten();
  loginChanged_(false);
  EXPECT_FALSE(controller.sessionActive());
  EXPECT_FALSE(controller.isCapturing());
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(wordsFile()));
  compose();
  EXPECT_FALSE(controller.isCapturing());

  loginChanged_(true);
  EXPECT_TRUE(controller.sessionActive());
  EXPECT_FALSE(controller.isCapturing()) << "the next marker event starts capture";
  endComposing();
  composeUntilWordsAreWritten();
}

TEST_F(ScreenWordSuggestionsTest, ChangedScreensAreReadAgain) {
  ScreenWordSuggestions& controller = enabled();
  composeUntilWordsAreWritten();
  rig_.source->setDisplays({Display{kScreen, {0, 0, 800, 600}, false}, Display{2, {800, 0, 640, 480}, false}});
  rig_.source->announceChange();
  ASSERT_TRUE(rig_.runUntil([&] { return rig_.source->opened().size() == 2; }));
  EXPECT_EQ(rig_.source->opened().back().filter.display.id, 2u);
  EXPECT_TRUE(controller.isCapturing());
}

TEST_F(ScreenWordSuggestionsTest, FailuresLeaveTheFeatureOffWithTheirText) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    int installs;
  };
  const Case cases[] = {
      {"a Wayland session",
       [this] {
         focusFailure_ = std::make_exception_ptr(
             FocusSourceUnavailable(FocusSourceUnavailable::Reason::wayland, ":0"));
       },
       "Screen word suggestions read the screen through X11, which this Wayland session does not offer. "
       "Log in to an X11 session to use them.",
       0},
      {"the installer refuses", [this] { installFailure_ = "no Xiaohe schema"; }, "no Xiaohe schema", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installs_ = 0;
    focusFailure_ = nullptr;
    installFailure_.reset();
    defaults_->setBool(ScreenWordSuggestions::kEnabledKey, true);
    c.arrange();
    ScreenWordSuggestions& controller = make();
    controller.setEnabled(true);
    EXPECT_FALSE(controller.isRunning());
    EXPECT_FALSE(controller.isEnabled.get());
    EXPECT_FALSE(controller.needsPermission.get());
    EXPECT_EQ(storedSwitch(), false);
    EXPECT_EQ(controller.error.get(), c.error);
    EXPECT_EQ(installs_, c.installs);
    EXPECT_EQ(warmUps_, 0);
    EXPECT_FALSE(fs::exists(folder() / "activity/enabled"));
    EXPECT_TRUE(screensAsleep_ == nullptr);
  }
}

TEST_F(ScreenWordSuggestionsTest, AFolderOpenToOthersIsRefused) {
  for (const test::NotPrivateFolder& kind : test::notPrivateFolders()) {
    if (kind.needsRoot && ::geteuid() != 0) continue;
    SCOPED_TRACE(kind.name);
    fs::remove_all(home_ / ".cache");
    fs::create_directories(home_ / ".cache");
    kind.make(folder());
    ScreenWordSuggestions& controller = make();
    controller.setEnabled(true);
    EXPECT_FALSE(controller.isRunning());
    EXPECT_EQ(storedSwitch(), false);
    ASSERT_TRUE(controller.error.get().has_value());
    EXPECT_NE(controller.error.get()->find(folder().string()), std::string::npos) << *controller.error.get();
  }
}

TEST_F(ScreenWordSuggestionsTest, AChangedConfigurationIsRedeployedOnceTheInputMethodIsLeft) {
  installChanges_ = true;
  ScreenWordSuggestions& controller = enabled();
  // Rime is current: the redeploy waits, flagged.
  inputMethod_.settle(rig_.loop);
  EXPECT_EQ(defaults_->boolValue(kPendingResourceReloadKey), true);
  EXPECT_TRUE(inputMethod_.notifier->posted().empty());
  inputMethod_.changeSourceTo(rig_.loop, test::FakeInputMethodScope::kKeyboard);
  EXPECT_EQ(inputMethod_.notifier->posted(), std::vector<Request>{Request::reload});
  EXPECT_EQ(defaults_->boolValue(kPendingResourceReloadKey), std::nullopt);
  EXPECT_TRUE(controller.isRunning());
}

// What watches X during a capture only does not run at rest: the screens'
// sleep is followed from the start of a capture session to its end, and the
// keyboard grab is asked only when a session runs or may start. Screens
// that cannot be watched when a session starts end the feature with the
// display's text.
TEST_F(ScreenWordSuggestionsTest, TheSleepWatchAndTheGrabCheckRunOnlyForACapture) {
  ScreenWordSuggestions& controller = enabled();
  // Events of the folder with nobody composing ask X nothing.
  std::ofstream(folder() / "activity/other") << "";
  rig_.drain();
  fs::remove(folder() / "activity/other");
  rig_.drain();
  EXPECT_TRUE(screensAsleep_ == nullptr);
  EXPECT_EQ(secureInputQuestions_, 0);

  composeUntilWordsAreWritten();
  EXPECT_FALSE(screensAsleep_ == nullptr);
  EXPECT_GT(secureInputQuestions_, 0);
  endComposing();
  EXPECT_FALSE(controller.isCapturing());
  EXPECT_TRUE(screensAsleep_ == nullptr) << "the sleep watch outlived the capture";

  sleepFailure_ = std::make_exception_ptr(DisplayError(DisplayError::Kind::connectionLost, "gone"));
  compose();
  EXPECT_FALSE(controller.isRunning());
  EXPECT_EQ(storedSwitch(), false);
  EXPECT_EQ(controller.error.get(), "Screen word suggestions lost the connection to the X11 display.");
}

// A composition that a closed gate keeps unread says why, while the gate
// is one the user can open, and is read as soon as it opens, without
// waiting for the next composition.
TEST_F(ScreenWordSuggestionsTest, AWaitingCompositionSaysWhyAndIsReadOnceTheGateOpens) {
  const std::string waitingForRime =
      "Screen word suggestions are waiting: Fcitx5 does not report Rime as the input method in use. "
      "Run vexo-companion in the same desktop session as Fcitx5.";
  const std::string waitingForKeyboard =
      "Screen word suggestions are paused while another program holds the keyboard, such as a password prompt "
      "or a screen lock.";

  // The poll has not seen Rime yet when the composition begins (or Fcitx5
  // here is not the one the translator runs in).
  inputMethod_.monitor->set(test::FakeInputMethodScope::kKeyboard);
  ScreenWordSuggestions& controller = enabled();
  rig_.source->show(kScreen, test::sceneFrame(1));
  compose();
  EXPECT_FALSE(controller.isCapturing());
  EXPECT_EQ(controller.waitingReason.get(), waitingForRime);
  inputMethod_.changeSourceTo(rig_.loop, test::FakeInputMethodScope::kRime);
  // Once the keyboard grab is answered, without waiting for a tick.
  rig_.drain();
  EXPECT_TRUE(controller.isCapturing()) << "the composition under way stayed unread";
  EXPECT_EQ(controller.waitingReason.get(), std::nullopt);
  endComposing();

  // Another program takes the keyboard: the composition waits, checked
  // again every second, and is read once the keyboard is free.
  secureInput_ = true;
  compose();
  EXPECT_FALSE(controller.isCapturing());
  EXPECT_EQ(controller.waitingReason.get(), waitingForKeyboard);
  secureInput_ = false;
  ASSERT_TRUE(rig_.runUntil([&] { return controller.isCapturing(); }));
  EXPECT_EQ(controller.waitingReason.get(), std::nullopt);

  // A grab that cannot be told, or a session in the background, is nothing
  // the user can act on from here: no reason is shown.
  endComposing();
  EXPECT_EQ(controller.waitingReason.get(), std::nullopt);
  secureInput_ = true;
  compose();
  EXPECT_EQ(controller.waitingReason.get(), waitingForKeyboard);
  endComposing();
  EXPECT_EQ(controller.waitingReason.get(), std::nullopt) << "nobody composes any more";
  secureInput_ = std::nullopt;
  compose();
  EXPECT_FALSE(controller.isCapturing());
  EXPECT_EQ(controller.waitingReason.get(), std::nullopt);
  endComposing();
  secureInput_ = false;
  loginChanged_(false);
  compose();
  EXPECT_FALSE(controller.isCapturing());
  EXPECT_EQ(controller.waitingReason.get(), std::nullopt);

  controller.setEnabled(false);
  EXPECT_EQ(controller.waitingReason.get(), std::nullopt);
}

// The keyboard grab is asked of X on a thread of the controller's own: a
// server that another client holds grabbed (a screen capture does, for a
// moment each second) holds up that question, never the main thread, and
// the composition is read once X answers.
TEST_F(ScreenWordSuggestionsTest, TheKeyboardGrabIsAskedWithoutHoldingUpTheMainThread) {
  if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  test::XvfbServer server;
  realGrabCheck_ = true;
  ScreenWordSuggestions& controller = enabled();
  rig_.source->show(kScreen, test::sceneFrame(1));

  test::XClientConnection other = test::connectToTestDisplay();
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> owned(other.connection, xcb_disconnect);
  const auto sync = [&] {
    std::free(xcb_get_input_focus_reply(other.connection, xcb_get_input_focus(other.connection), nullptr));
  };
  std::mutex mutex;
  std::condition_variable changed;
  bool composed = false, released = false;
  const auto release = [&] {
    std::lock_guard lock(mutex);
    if (released) return;
    xcb_ungrab_server(other.connection);
    sync();
    released = true;
  };
  xcb_grab_server(other.connection);
  sync();
  // Bounds a main thread that waits for X: the test then fails rather than
  // hangs.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, 10s, [&] { return composed; })) {
      lock.unlock();
      release();
    }
  });
  compose();
  bool stillGrabbed = false;
  {
    std::lock_guard lock(mutex);
    stillGrabbed = !released;
    composed = true;
  }
  changed.notify_all();
  watchdog.join();
  EXPECT_TRUE(stillGrabbed) << "the main thread waited for the server's grab to end";
  EXPECT_FALSE(controller.isCapturing()) << "read before the keyboard grab was answered";
  release();
  ASSERT_TRUE(rig_.runUntil([&] { return controller.isCapturing(); }));
  controller.setEnabled(false);
}

// A composition longer than the words file's lifetime over a screen that
// does not change: the reader reports nothing new, so only the tick keeps
// the file's header fresh; without it the translator would take the words
// for stale after 12 s.
TEST_F(ScreenWordSuggestionsTest, ALongCompositionOverAnUnchangedScreenKeepsTheFileFresh) {
  const auto header = [this] {
    const std::string text = words().value_or("");
    return std::pair(std::stoll(text.substr(0, text.find('\t'))), text.substr(text.find('\t') + 1));
  };
  const auto unixNow = [this] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count());
  };
  ScreenWordSuggestions& controller = enabled();
  composeUntilWordsAreWritten();
  const std::string rows = header().second;
  EXPECT_EQ(header().first, unixNow() + Snapshot::kFileLifetime.count());

  for (int second = 1; second <= 20; ++second) {
    now_ += std::chrono::seconds(1);
    // One tick of the capture session (it runs each second).
    const auto expiry = header().first;
    ASSERT_TRUE(rig_.runUntil([&] { return header().first != expiry || second % 4 != 0; }));
    if (second % 4 == 0) {
      EXPECT_EQ(header().first, unixNow() + Snapshot::kFileLifetime.count()) << "after " << second << " s";
    }
    ASSERT_GT(header().first, unixNow()) << "the words went stale after " << second << " s";
  }
  EXPECT_TRUE(controller.isCapturing());
  EXPECT_EQ(header().second, rows) << "the same words, under the same version";
}

}  // namespace
}  // namespace vexo
