// One display's capture with a fake desktop and scripted recognition:
// which frames become updates, failures, stops during a start or a
// recognition, and the frame size.
#include "screenwords/DisplayReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ScreenRig.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using test::blankFrame;
using test::sceneFrame;

constexpr Display kDisplay{7, {0, 0, 1920, 1080}, false};

// A reader over the rig, recording what it reports.
struct DisplayReaderRig {
  explicit DisplayReaderRig(test::ScreenRig& rig, std::chrono::milliseconds interval = 1ms) : rig(rig) {
    reader = DisplayReader::make([this](DisplayReader::Entries entries) { updates.push_back(std::move(entries)); },
                                 [this](std::exception_ptr error) { failures.push_back(error); }, rig.pool,
                                 interval);
  }
  ~DisplayReaderRig() { reader->stop(); }

  // Starts it and waits for the start to end.
  std::exception_ptr start() {
    std::optional<std::exception_ptr> result;
    reader->start(rig.source, {kDisplay, {}}, [&](std::exception_ptr error) { result = error; });
    EXPECT_TRUE(rig.runUntil([&] { return result.has_value(); }));
    return result.value_or(nullptr);
  }

  // Shows `frame` and waits until the reader has handled it (it has taken
  // the frame after it), then delivers what it posted. A capture may slip in
  // between counting and showing, so the frame is taken by the first or the
  // second capture after `before`, and handled once a third has begun.
  void show(Frame frame) {
    const int before = rig.source->captures(kDisplay.id);
    rig.source->show(kDisplay.id, std::move(frame));
    EXPECT_TRUE(rig.runUntil([&] { return rig.source->captures(kDisplay.id) >= before + 3; }));
    rig.drain();
  }

  test::ScreenRig& rig;
  std::vector<DisplayReader::Entries> updates;
  std::vector<std::exception_ptr> failures;
  std::shared_ptr<DisplayReader> reader;
};

TEST(DisplayReaderTest, FramesWhoseLinesChangeBecomeUpdates) {
  const std::vector<std::string> first = {"屏幕上的文字", "Screen words"};
  const std::vector<std::string> second = {"Hello World"};
  // 1 and 3 read alike once the unsure line is left out; 4 holds no text.
  enum Scene : std::uint8_t { kFirst = 1, kSecond = 2, kFirstAndNoise = 3, kNothing = 4 };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::vector<std::vector<std::string>> updates;
  };
  const Case cases[] = {
      {"one frame", {sceneFrame(kFirst)}, {first}},
      {"the same text again", {sceneFrame(kFirst), sceneFrame(kFirst)}, {first}},
      {"an unsure line more", {sceneFrame(kFirst), sceneFrame(kFirstAndNoise)}, {first}},
      {"new text", {sceneFrame(kFirst), sceneFrame(kSecond), sceneFrame(kFirst)}, {first, second, first}},
      {"a blank frame empties", {sceneFrame(kFirst), blankFrame()}, {first, {}}},
      {"a second blank frame", {sceneFrame(kFirst), blankFrame(), blankFrame()}, {first, {}}},
      {"a first frame without text", {sceneFrame(kNothing)}, {{}}},
      {"a first blank frame", {blankFrame()}, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScreenRig rig;
    rig.script.setScene(kFirst, test::confidentLines(first));
    rig.script.setScene(kSecond, test::confidentLines(second));
    std::vector<RecognizedLine> noisy = test::confidentLines(first);
    noisy.insert(noisy.begin() + 1, RecognizedLine{"l1|Il", 0.2f});
    rig.script.setScene(kFirstAndNoise, noisy);
    DisplayReaderRig reader(rig);
    ASSERT_EQ(reader.start(), nullptr);
    for (const Frame& frame : c.frames) reader.show(frame);
    std::vector<DisplayReader::Entries> expected;
    for (const auto& lines : c.updates) expected.push_back(test::entriesOf(lines));
    EXPECT_EQ(reader.updates, expected);
    EXPECT_TRUE(reader.failures.empty());
  }
}

TEST(DisplayReaderTest, LinesBelowTheConfidenceThresholdAreLeftOut) {
  test::RecognitionScript script;
  script.setScene(1, {{"sure", 0.9f},
                      {"unsure", DisplayReader::kMinimumConfidence - 0.01f},
                      {"just enough", DisplayReader::kMinimumConfidence},
                      {"noise", 0.0f}});
  auto recognizer = script.make();
  EXPECT_EQ(DisplayReader::recognizeText(*recognizer, GreyImage(2, 2, 1), {}),
            (std::vector<std::string>{"sure", "just enough"}));
  std::stop_source stop;
  stop.request_stop();
  script.holdUntilStopped();
  EXPECT_EQ(DisplayReader::recognizeText(*recognizer, GreyImage(2, 2, 1), stop.get_token()), std::nullopt);
}

TEST(DisplayReaderTest, IdleFramesAreNotRecognised) {
  test::ScreenRig rig;
  rig.script.setScene(1, test::confidentLines({"Hello"}));
  DisplayReaderRig reader(rig);
  ASSERT_EQ(reader.start(), nullptr);
  reader.show(sceneFrame(1));
  const int captures = rig.source->captures(kDisplay.id);
  ASSERT_TRUE(rig.runUntil([&] { return rig.source->captures(kDisplay.id) >= captures + 5; }));
  EXPECT_EQ(rig.script.recognitions(), 1);
  EXPECT_EQ(reader.updates.size(), 1u);
}

TEST(DisplayReaderTest, AFailedRecognitionOrCaptureIsReportedAndEndsTheFrames) {
  for (const bool recognition : {true, false}) {
    SCOPED_TRACE(recognition ? "recognition" : "capture");
    test::ScreenRig rig;
    DisplayReaderRig reader(rig);
    ASSERT_EQ(reader.start(), nullptr);
    const auto error = std::make_exception_ptr(std::runtime_error("no"));
    if (recognition) {
      rig.script.failNext(error);
    } else {
      rig.source->failCapture(kDisplay.id, error);
    }
    rig.source->show(kDisplay.id, sceneFrame(1));
    ASSERT_TRUE(rig.runUntil([&] { return !reader.failures.empty(); }));
    EXPECT_EQ(reader.failures.at(0), error);
    const int captures = rig.source->captures(kDisplay.id);
    rig.drain(50ms);
    EXPECT_EQ(rig.source->captures(kDisplay.id), captures);
    EXPECT_TRUE(reader.updates.empty());
  }
}

TEST(DisplayReaderTest, AFailedStartHoldsNothing) {
  for (const bool openFails : {true, false}) {
    SCOPED_TRACE(openFails ? "the capture cannot open" : "no recognizer");
    test::ScreenRig rig;
    const auto error = std::make_exception_ptr(
        TextRecognitionError(TextRecognitionError::Kind::dataMissing, "no data"));
    std::shared_ptr<RecognizerPool> failing = std::make_shared<RecognizerPool>(
        [error]() -> std::unique_ptr<TextRecognizer> { std::rethrow_exception(error); });
    if (openFails) {
      rig.source->failOpen(kDisplay.id, error);
    } else {
      rig.pool = failing;
    }
    DisplayReaderRig reader(rig);
    EXPECT_EQ(reader.start(), error);
    EXPECT_EQ(rig.source->openCaptures(), 0);
    EXPECT_EQ(rig.source->captures(kDisplay.id), 0);
  }
}

TEST(DisplayReaderTest, AStopDuringTheStartLeavesNothingRunning) {
  test::ScreenRig rig;
  rig.source->show(kDisplay.id, sceneFrame(1));
  rig.source->holdOpens();
  std::weak_ptr<DisplayReader> gone;
  {
    DisplayReaderRig reader(rig);
    gone = reader.reader;
    std::optional<std::exception_ptr> result;
    reader.reader->start(rig.source, {kDisplay, {}}, [&](std::exception_ptr error) { result = error; });
    reader.reader->stop();
    rig.source->release();
    ASSERT_TRUE(rig.runUntil([&] { return result.has_value(); }));
    EXPECT_EQ(*result, nullptr);
  }
  ASSERT_TRUE(rig.runUntil([&] { return gone.expired(); }));
  EXPECT_EQ(rig.source->openCaptures(), 0);
  EXPECT_EQ(rig.source->captures(kDisplay.id), 0);
  EXPECT_EQ(rig.script.made(), 0);  // a stopped capture loads no recognizer
}

// When the application quits, its main queue goes with the tasks still in
// it: a start's end is dropped on the reader's own thread, and a reader
// whose stop was still queued is destroyed, without a stop, on the main
// thread while its frames run. Either way the reader ends on a thread that
// may wait for it, closes its capture and gives its recognizer back.
TEST(DisplayReaderTest, AQuitDuringAStartOrAFrameEndsTheReaderCleanly) {
  enum class During { start, frame };
  struct Case {
    const char* name;
    During during;
    int rounds;
  };
  const Case cases[] = {
      {"a start", During::start, 3},
      // A frame may be anywhere in its turn when the reader goes.
      {"frames", During::frame, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < c.rounds; ++round) {
      test::ScreenRig rig;
      rig.script.setScene(1, test::confidentLines({"Hello"}));
      std::weak_ptr<DisplayReader> gone;
      {
        auto reader = DisplayReader::make([](DisplayReader::Entries) {}, [](std::exception_ptr) {}, rig.pool, 0ms);
        gone = reader;
        if (c.during == During::start) {
          rig.source->holdOpens();
          reader->start(rig.source, {kDisplay, {}}, [](std::exception_ptr) {});
        } else {
          std::optional<std::exception_ptr> started;
          reader->start(rig.source, {kDisplay, {}}, [&](std::exception_ptr error) { started = error; });
          ASSERT_TRUE(rig.runUntil([&] { return started.has_value(); }));
          const int captures = rig.source->captures(kDisplay.id);
          rig.source->show(kDisplay.id, sceneFrame(1));
          ASSERT_TRUE(rig.runUntil([&] { return rig.source->captures(kDisplay.id) > captures + round % 4; }));
        }
        // The main queue goes first, as it does when the application ends.
        MainQueue::setShared(nullptr);
      }
      if (c.during == During::start) rig.source->release();
      // Not the main loop's doing: it no longer runs.
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!(gone.expired() && rig.source->openCaptures() == 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_TRUE(gone.expired());
      EXPECT_EQ(rig.source->openCaptures(), 0);
      EXPECT_EQ(rig.pool->idleCount(), static_cast<std::size_t>(rig.script.alive()));
      MainQueue::setShared(&rig.queue);
      if (HasFatalFailure() || gone.lock()) return;
    }
  }
}

TEST(DisplayReaderTest, AStopAbandonsARecognitionUnderWay) {
  test::ScreenRig rig;
  rig.script.holdUntilStopped();
  std::weak_ptr<DisplayReader> gone;
  {
    DisplayReaderRig reader(rig);
    gone = reader.reader;
    ASSERT_EQ(reader.start(), nullptr);
    rig.source->show(kDisplay.id, sceneFrame(1));
    ASSERT_TRUE(rig.runUntil([&] { return rig.script.recognitions() == 1; }));
    reader.reader->stop();
    ASSERT_TRUE(rig.runUntil([&] { return rig.pool->idleCount() == 1; }));
    rig.drain();
    EXPECT_TRUE(reader.updates.empty());
    EXPECT_TRUE(reader.failures.empty());
  }
  ASSERT_TRUE(rig.runUntil([&] { return gone.expired(); }));
  EXPECT_EQ(rig.source->openCaptures(), 0);
}

TEST(DisplayReaderTest, RecognizersAreLoadedOnceAndReused) {
  test::ScreenRig rig;
  for (int i = 0; i < 3; ++i) {
    DisplayReaderRig reader(rig);
    ASSERT_EQ(reader.start(), nullptr);
    reader.reader->stop();
    ASSERT_TRUE(rig.runUntil([&] { return rig.pool->idleCount() == 1; }));
  }
  EXPECT_EQ(rig.script.made(), 1);
}

TEST(DisplayReaderTest, TakesNoMoreThanOneFrameAnInterval) {
  test::ScreenRig rig;
  DisplayReaderRig reader(rig, DisplayReader::kFrameInterval);
  ASSERT_EQ(reader.start(), nullptr);
  ASSERT_TRUE(rig.runUntil([&] { return rig.source->captures(kDisplay.id) == 1; }));
  rig.drain(300ms);
  EXPECT_EQ(rig.source->captures(kDisplay.id), 1);
}

TEST(DisplayReaderTest, FramesAreAtMostTheMaximumWidth) {
  struct Case {
    PixelRect frame;
    DisplayReader::Size size;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {1920, 1080}},
      {{100, 50, 3072, 1920}, {3072, 1920}},
      {{0, 0, 3840, 2160}, {3072, 1728}},
      {{0, 0, 6000, 1000}, {3072, 512}},
      {{0, 0, 100000, 10}, {3072, 1}},
      {{0, 0, 0, 0}, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisplayReader::frameSize(Display{1, c.frame, false}), c.size) << c.frame.width << "x" << c.frame.height;
  }
  // What the capture is opened with.
  test::ScreenRig rig;
  DisplayReaderRig reader(rig);
  const Display wide{kDisplay.id, {0, 0, 3840, 2160}, false};
  std::optional<std::exception_ptr> result;
  reader.reader->start(rig.source, {wide, {42}}, [&](std::exception_ptr error) { result = error; });
  ASSERT_TRUE(rig.runUntil([&] { return result.has_value(); }));
  ASSERT_EQ(rig.source->opened().size(), 1u);
  EXPECT_EQ(rig.source->opened()[0].width, 3072);
  EXPECT_EQ(rig.source->opened()[0].height, 1728);
  EXPECT_EQ(rig.source->opened()[0].filter.excludedProcesses, std::vector<pid_t>{42});
}

}  // namespace
}  // namespace vexo
