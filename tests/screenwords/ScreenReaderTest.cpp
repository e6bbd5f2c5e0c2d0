// The screen reader over a fake desktop: one capture per display, mirrors
// once, captures kept or replaced as displays change, errors per display,
// the joined entries, stopping, and callbacks that end the reader.
#include "screenwords/ScreenReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ScreenRig.h"
#include "foundation/AppError.h"
#include "foundation/UserFacingMessage.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using test::sceneFrame;

constexpr pid_t kInputMethodPid = 4242;
constexpr Display kLeftDisplay{1, {0, 0, 1920, 1080}, false};
constexpr Display kRightDisplay{2, {1920, 0, 1280, 1024}, false};
constexpr Display kMirrorDisplay{3, {0, 0, 1920, 1080}, true};

struct StatusReport {
  std::size_t displays;
  std::exception_ptr error;
};

// A reader over the rig, recording what it reports.
struct ScreenReaderRig {
  explicit ScreenReaderRig(test::ScreenRig& rig) : rig(rig) {
    ScreenReader::Services services;
    services.displays = rig.source;
    services.recognizers = rig.pool;
    services.excludedProcesses = [] { return std::vector<pid_t>{::getpid(), kInputMethodPid}; };
    services.excludedClasses = {"fcitx"};
    services.frameInterval = 1ms;
    reader = std::make_unique<ScreenReader>([this](const ScreenReader::Entries& entries) { updates.push_back(entries); },
                                            [this](std::size_t displays, std::exception_ptr error) {
                                              statuses.push_back({displays, error});
                                            },
                                            std::move(services));
  }

  // Refreshes and waits for the status that ends it.
  StatusReport refresh(bool resetErrors) {
    const std::size_t before = statuses.size();
    reader->refresh(resetErrors);
    EXPECT_TRUE(rig.runUntil([&] { return statuses.size() > before; }));
    rig.drain();
    return statuses.empty() ? StatusReport{} : statuses.back();
  }

  std::set<std::uint32_t> openedDisplays() {
    std::set<std::uint32_t> ids;
    for (const auto& opened : rig.source->opened()) ids.insert(opened.filter.display.id);
    return ids;
  }

  test::ScreenRig& rig;
  std::vector<ScreenReader::Entries> updates;
  std::vector<StatusReport> statuses;
  std::unique_ptr<ScreenReader> reader;
};

std::multiset<std::pair<std::string, std::string>> asSet(const ScreenReader::Entries& entries) {
  std::multiset<std::pair<std::string, std::string>> set;
  for (const auto& entry : entries) set.insert({entry.code, entry.word});
  return set;
}

std::string messageOf(std::exception_ptr error) { return error ? userFacingMessage(error) : ""; }

TEST(ScreenReaderTest, CapturesEachDisplayOnceWithoutTheInputMethodsAndItsOwnWindows) {
  test::ScreenRig rig;
  rig.source->setDisplays({kLeftDisplay, kMirrorDisplay, kRightDisplay});
  ScreenReaderRig reader(rig);
  const StatusReport status = reader.refresh(true);
  EXPECT_EQ(status.displays, 2u);
  EXPECT_EQ(status.error, nullptr);
  const auto opened = rig.source->opened();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(reader.openedDisplays(), (std::set<std::uint32_t>{kLeftDisplay.id, kRightDisplay.id}));
  for (const auto& capture : opened) {
    EXPECT_EQ(capture.filter.excludedProcesses, (std::vector<pid_t>{::getpid(), kInputMethodPid}));
    EXPECT_EQ(capture.filter.excludedClasses, std::vector<std::string>{"fcitx"});
    EXPECT_EQ(capture.width, capture.filter.display.frame.width);
    EXPECT_EQ(capture.height, capture.filter.display.frame.height);
  }
}

TEST(ScreenReaderTest, TheApplicationsOwnWindowsAreNeverRead) {
  // Without a session bus no input method is found; this process still is.
  test::TempDir dir;
  test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
  EXPECT_EQ(ScreenReader::Services::standard().excludedProcesses(), std::vector<pid_t>{::getpid()});
}

TEST(ScreenReaderTest, JoinsTheEntriesOfAllDisplays) {
  test::ScreenRig rig;
  const std::vector<std::string> left = {"屏幕上的文字"};
  const std::vector<std::string> right = {"Hello World"};
  rig.script.setScene(1, test::confidentLines(left));
  rig.script.setScene(2, test::confidentLines(right));
  rig.source->setDisplays({kLeftDisplay, kRightDisplay});
  rig.source->show(kLeftDisplay.id, sceneFrame(1));
  rig.source->show(kRightDisplay.id, sceneFrame(2));
  ScreenReaderRig reader(rig);
  reader.refresh(true);
  auto both = asSet(test::entriesOf(left));
  for (const auto& entry : test::entriesOf(right)) both.insert({entry.code, entry.word});
  ASSERT_TRUE(rig.runUntil([&] { return !reader.updates.empty() && asSet(reader.updates.back()) == both; }));

  // A display that goes takes its words along.
  rig.source->setDisplays({kLeftDisplay});
  EXPECT_EQ(reader.refresh(false).displays, 1u);
  EXPECT_EQ(asSet(reader.updates.back()), asSet(test::entriesOf(left)));
  EXPECT_TRUE(rig.runUntil([&] { return rig.source->openCaptures() == 1; }));
}

TEST(ScreenReaderTest, KeepsACaptureUntilItsDisplayChanges) {
  struct Case {
    const char* name;
    Display changed;
    bool replaced;
  };
  const Case cases[] = {
      {"unchanged", kRightDisplay, false},
      {"resized", {kRightDisplay.id, {1920, 0, 1920, 1080}, false}, true},
      {"moved", {kRightDisplay.id, {0, 1080, 1280, 1024}, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScreenRig rig;
    rig.source->setDisplays({kLeftDisplay, kRightDisplay});
    ScreenReaderRig reader(rig);
    reader.refresh(true);
    rig.source->setDisplays({kLeftDisplay, c.changed});
    EXPECT_EQ(reader.refresh(true).displays, 2u);
    const auto opened = rig.source->opened();
    ASSERT_EQ(opened.size(), c.replaced ? 3u : 2u);
    EXPECT_EQ(opened.back().filter.display, c.changed);
    EXPECT_TRUE(rig.runUntil([&] { return rig.source->openCaptures() == 2; }));
  }
}

TEST(ScreenReaderTest, AFailedDisplayWaitsForAResetWhileTheOthersGoOn) {
  test::ScreenRig rig;
  rig.source->setDisplays({kLeftDisplay, kRightDisplay});
  ScreenReaderRig reader(rig);
  reader.refresh(true);
  const auto error = std::make_exception_ptr(std::runtime_error("capture broke"));
  rig.source->failCapture(kLeftDisplay.id, error);
  rig.source->show(kLeftDisplay.id, sceneFrame(1));
  // The failure brings a refresh of its own.
  ASSERT_TRUE(rig.runUntil([&] { return reader.statuses.size() == 2; }));
  EXPECT_EQ(reader.statuses.back().displays, 1u);
  EXPECT_EQ(reader.statuses.back().error, error);

  StatusReport status = reader.refresh(false);
  EXPECT_EQ(status.displays, 1u);
  EXPECT_EQ(status.error, error);
  EXPECT_EQ(rig.source->opened().size(), 2u);

  status = reader.refresh(true);
  EXPECT_EQ(status.displays, 2u);
  EXPECT_EQ(status.error, nullptr);
  ASSERT_EQ(rig.source->opened().size(), 3u);
  EXPECT_EQ(rig.source->opened().back().filter.display.id, kLeftDisplay.id);

  // A display that goes away forgets its error.
  rig.source->failCapture(kLeftDisplay.id, error);
  rig.source->show(kLeftDisplay.id, sceneFrame(1));
  ASSERT_TRUE(rig.runUntil([&] { return reader.statuses.back().error == error; }));
  rig.source->setDisplays({kRightDisplay});
  status = reader.refresh(false);
  EXPECT_EQ(status.displays, 1u);
  EXPECT_EQ(status.error, nullptr);
  rig.source->setDisplays({kLeftDisplay, kRightDisplay});
  status = reader.refresh(false);
  EXPECT_EQ(status.displays, 2u);
  EXPECT_EQ(rig.source->opened().size(), 4u);
}

TEST(ScreenReaderTest, PlatformFailuresReachTheOwnerInTheUsersWords) {
  test::EnglishInterface english;
  struct Case {
    std::exception_ptr error;
    std::string message;
  };
  const Case cases[] = {
      {std::make_exception_ptr(DisplayError(DisplayError::Kind::waylandSession, "")),
       "Screen word suggestions read the screen through X11, which this Wayland session does not offer. "
       "Log in to an X11 session to use them."},
      {std::make_exception_ptr(DisplayError(DisplayError::Kind::noDisplay, "")),
       "Screen word suggestions cannot reach an X11 display."},
      {std::make_exception_ptr(DisplayError(DisplayError::Kind::connectionLost, "")),
       "Screen word suggestions lost the connection to the X11 display."},
      {std::make_exception_ptr(DisplayError(DisplayError::Kind::captureFailed, "")),
       "Screen word suggestions cannot read the screen's pixels."},
      {std::make_exception_ptr(TextRecognitionError(TextRecognitionError::Kind::dataMissing, "")),
       "Text recognition data is missing. Install the packages tesseract-ocr-chi-sim, tesseract-ocr-chi-tra and "
       "tesseract-ocr-eng."},
      {std::make_exception_ptr(TextRecognitionError(TextRecognitionError::Kind::failed, "")),
       "Text recognition failed on the screen's image."},
      {std::make_exception_ptr(std::runtime_error("something else")), "something else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A failed listing is reported at once.
    {
      test::ScreenRig rig;
      rig.source->failListing(c.error);
      ScreenReaderRig reader(rig);
      const StatusReport status = reader.refresh(true);
      EXPECT_EQ(status.displays, 0u);
      EXPECT_EQ(messageOf(status.error), c.message);
    }
    // A capture that cannot start is reported when the refresh ends.
    {
      test::ScreenRig rig;
      rig.source->setDisplays({kLeftDisplay, kRightDisplay});
      rig.source->failOpen(kLeftDisplay.id, c.error);
      ScreenReaderRig reader(rig);
      const StatusReport status = reader.refresh(true);
      EXPECT_EQ(status.displays, 1u);
      EXPECT_EQ(messageOf(status.error), c.message);
    }
  }
}

TEST(ScreenReaderTest, AStopEndsEveryCaptureAndEveryCallback) {
  test::ScreenRig rig;
  rig.script.setScene(1, test::confidentLines({"Hello World"}));
  rig.source->setDisplays({kLeftDisplay, kRightDisplay});
  rig.source->show(kLeftDisplay.id, sceneFrame(1));
  ScreenReaderRig reader(rig);
  reader.refresh(true);
  ASSERT_TRUE(rig.runUntil([&] { return !reader.updates.empty(); }));
  reader.reader->refresh(true);  // still going when the stop comes
  reader.reader->stop();
  const std::size_t updates = reader.updates.size();
  const std::size_t statuses = reader.statuses.size();
  const int listings = rig.source->listings();
  ASSERT_TRUE(rig.runUntil([&] { return rig.source->openCaptures() == 0; }));
  rig.source->show(kRightDisplay.id, sceneFrame(1));
  reader.reader->refresh(true);
  rig.drain(50ms);
  EXPECT_EQ(reader.updates.size(), updates);
  EXPECT_EQ(reader.statuses.size(), statuses);
  EXPECT_LE(rig.source->listings(), listings + 1);
}

// Switching screen words off stops the capture and then releases the pool
// (ScreenWordSuggestions::stop): the capture's recognizer, given back only
// after that, must not stay loaded for its idle time (about 100 MB).
TEST(ScreenReaderTest, ARecognizerInUseWhenThePoolIsReleasedIsNotKept) {
  test::ScreenRig rig;
  rig.script.setScene(1, test::confidentLines({"Hello World"}));
  rig.source->setDisplays({kLeftDisplay});
  rig.source->show(kLeftDisplay.id, sceneFrame(1));
  ScreenReaderRig reader(rig);
  reader.refresh(true);
  ASSERT_TRUE(rig.runUntil([&] { return !reader.updates.empty(); }));
  ASSERT_EQ(rig.script.alive(), 1);
  // A frame under way: the capture gives its recognizer back after the
  // release has run on the pool's thread (as has a preload asked after it).
  const int captures = rig.source->captures(kLeftDisplay.id);
  rig.source->holdCaptures();
  ASSERT_TRUE(rig.runUntil([&] { return rig.source->captures(kLeftDisplay.id) > captures; }));
  reader.reader->stop();
  rig.pool->releaseIdle();
  rig.pool->preload([](TextRecognizer&) {});
  ASSERT_TRUE(rig.runUntil([&] { return rig.pool->idleCount() == 1; }));
  rig.source->release();
  // Kept, it would stay for minutes.
  EXPECT_TRUE(rig.runUntil([&] { return rig.source->openCaptures() == 0 && rig.script.alive() == 1; }));
  EXPECT_EQ(rig.pool->idleCount(), 1u);  // the one made after the release
}

// Polls `done` without running the main loop; false after 20 s.
bool withoutTheMainLoop(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The application stops screen words when it quits, and its main queue
// never runs again: the captures must close and give their recognizers
// back on their own, and then draining the pool leaves no recognizer being
// made or kept, however far the captures and the warm-up had come.
TEST(ScreenReaderTest, AQuitRightAfterTheStartLeavesNoRecognizerWork) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    test::ScreenRig rig;
    rig.script.setScene(1, test::confidentLines({"Hello World"}));
    rig.source->setDisplays({kLeftDisplay, kRightDisplay});
    rig.source->show(kLeftDisplay.id, sceneFrame(1));
    // Loading takes a while, as Tesseract's does.
    rig.pool = std::make_shared<RecognizerPool>([&rig] {
      std::this_thread::sleep_for(2ms);
      return rig.script.make();
    });
    rig.pool->preload([](TextRecognizer& recognizer) { recognizer.recognize(GreyImage(8, 8), TextLayout::screen, {}); });
    {
      ScreenReaderRig reader(rig);
      reader.reader->refresh(true);
      // From before the listing to frames on both displays.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(round % 10 * 3);
      rig.loop.runUntil([] { return false; },
                        std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      reader.reader->stop();
    }
    ASSERT_TRUE(withoutTheMainLoop([&] { return rig.source->openCaptures() == 0; }));
    rig.pool->drain();
    EXPECT_EQ(rig.script.alive(), 0);
    // What the main queue still held (in the application it goes with
    // the queue) makes nothing either.
    const int made = rig.script.made();
    rig.drain(50ms);
    EXPECT_EQ(rig.script.made(), made);
    EXPECT_EQ(rig.script.alive(), 0);
    if (HasFailure()) return;
  }
}

TEST(ScreenReaderTest, RequestsDuringARefreshMakeOneMorePass) {
  test::ScreenRig rig;
  rig.source->setDisplays({kLeftDisplay});
  rig.source->holdOpens();
  ScreenReaderRig reader(rig);
  reader.reader->refresh(true);
  ASSERT_TRUE(rig.runUntil([&] { return rig.source->listings() == 1; }));
  rig.drain();  // the listing arrives and the capture starts opening
  for (int i = 0; i < 3; ++i) reader.reader->refresh(false);
  rig.source->release();
  ASSERT_TRUE(rig.runUntil([&] { return !reader.statuses.empty(); }));
  rig.drain(50ms);
  EXPECT_EQ(rig.source->listings(), 2);
  EXPECT_EQ(reader.statuses.size(), 1u);  // the interrupted pass reports nothing
  EXPECT_EQ(reader.statuses.back().displays, 1u);
  EXPECT_EQ(rig.source->opened().size(), 1u);
}

TEST(ScreenReaderTest, TheOwnerMayEndTheReaderFromItsCallbacks) {
  for (const bool fromStatus : {true, false}) {
    SCOPED_TRACE(fromStatus ? "status" : "update");
    test::ScreenRig rig;
    rig.script.setScene(1, test::confidentLines({"Hello World"}));
    rig.source->setDisplays({kLeftDisplay, kRightDisplay});
    rig.source->show(kLeftDisplay.id, sceneFrame(1));
    std::unique_ptr<ScreenReader> reader;
    bool ended = false;
    ScreenReader::Services services;
    services.displays = rig.source;
    services.recognizers = rig.pool;
    services.frameInterval = 1ms;
    reader = std::make_unique<ScreenReader>(
        [&](const ScreenReader::Entries&) {
          if (!fromStatus) {
            reader.reset();
            ended = true;
          }
        },
        [&](std::size_t, std::exception_ptr) {
          if (fromStatus) {
            reader.reset();
            ended = true;
          }
        },
        std::move(services));
    reader->refresh(true);
    ASSERT_TRUE(rig.runUntil([&] { return ended; }));
    EXPECT_TRUE(rig.runUntil([&] { return rig.source->openCaptures() == 0; }));
  }
}

}  // namespace
}  // namespace vexo
