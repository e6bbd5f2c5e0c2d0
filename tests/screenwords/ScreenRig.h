// The main loop, fake desktop and scripted recognizers that the capture
// tests share.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/EventLoopWait.h"
#include "kit/FakeDisplaySource.h"
#include "kit/RecognitionScript.h"
#include "platform/DisplaySource.h"
#include "screenwords/RecognizerPool.h"
#include "screenwords/WordIndex.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo::test {

// A frame whose image stands for scene `id` of the recognition script.
inline Frame sceneFrame(std::uint8_t id) { return Frame{Frame::Status::complete, GreyImage(8, 8, id)}; }

inline Frame blankFrame() { return Frame{Frame::Status::blank, {}}; }

inline std::vector<RecognizedLine> confidentLines(const std::vector<std::string>& texts) {
  std::vector<RecognizedLine> lines;
  for (const std::string& text : texts) lines.push_back({text, 0.9f});
  return lines;
}

// What WordIndex makes of `lines`, worked out apart from the readers.
inline std::vector<WordIndex::Entry> entriesOf(const std::vector<std::string>& lines) {
  return WordIndex().entries(lines);
}

// The loop is the main thread; readers take recognizers from a pool over
// the script.
struct ScreenRig {
  EventLoop loop;
  EventLoopMainQueue queue{loop};
  ScopedMainQueue installed{queue};
  std::shared_ptr<FakeDisplaySource> source = std::make_shared<FakeDisplaySource>();
  RecognitionScript script;
  std::shared_ptr<RecognizerPool> pool = std::make_shared<RecognizerPool>([this] { return script.make(); });

  // Readers post to the main queue until their teardown ends: wait until
  // every capture is closed, every recognizer is back in the pool or gone,
  // and every reader has let go of the pool (a reader retires on a thread of
  // its own; the last one out would free the pool's recognizers after the
  // script they report to).
  ~ScreenRig() {
    runLoopUntil(loop, [this] {
      return source->openCaptures() == 0 && pool->idleCount() == static_cast<std::size_t>(script.alive()) &&
             pool.use_count() == 1;
    });
    drain();
  }
  ScreenRig() = default;
  ScreenRig(const ScreenRig&) = delete;
  ScreenRig& operator=(const ScreenRig&) = delete;

  bool runUntil(const std::function<bool()>& done) { return runLoopUntil(loop, done); }
  // Runs what is posted now and what arrives within `time`.
  void drain(std::chrono::milliseconds time = std::chrono::milliseconds(20)) {
    loop.runUntil([] { return false; }, time);
  }
};

}  // namespace vexo::test
