// One display's capture: about one frame a second, its text recognised
// (after the first frame only where the screen changed) and turned into
// screen words on a thread of the capture's own.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/DisplaySource.h"
#include "platform/TextRecognizer.h"
#include "screenwords/RecognizerPool.h"
#include "screenwords/ScreenText.h"
#include "screenwords/WordIndex.h"
#include "support/SerialQueue.h"
#include "support/TimerId.h"

namespace vexo {

// Threads: make, start and stop run on the main thread, and none of them
// waits for the capture; the destructor runs on any thread but the
// reader's own (see Lifetime): opening it, loading the word
// index (the first one in a process reads luna_pinyin's readings and builds
// ICU's word breaker) and taking a recognizer happen on the reader's queue
// ("Glanceword.recognition"), as do frames, recognition and indexing, one
// frame at a time; results and failures reach the main thread through
// MainQueue.
//
// Lifetime: held by std::shared_ptr on the main thread. A reader keeps
// itself alive while a start or a stop is under way; after a stop, and
// after a start whose end the main queue dropped, its last reference goes
// on a thread kept for that, so that waiting for its queue (a recognition
// being abandoned, a recognizer being loaded) never holds up the main
// thread, and never runs on the reader's own thread. Destroyed without a
// stop, a reader stops and waits for its queue on the destroying thread.
class DisplayReader : public std::enable_shared_from_this<DisplayReader> {
 public:
  using Entries = std::vector<WordIndex::Entry>;
  // The entries of a frame whose lines differ from the previous frame's.
  using Update = std::function<void(Entries entries)>;
  // Capture or recognition failed; the reader takes no more frames.
  using Failure = std::function<void(std::exception_ptr error)>;
  // The end of a start: null, or why the capture could not start.
  using Started = std::function<void(std::exception_ptr error)>;

  // Recognised lines below this confidence are left out.
  static constexpr float kMinimumConfidence = 0.45f;
  // Frames are scaled down to at most this width.
  static constexpr int kMaximumWidth = 3072;
  // A frame is taken at most this often.
  static constexpr std::chrono::milliseconds kFrameInterval{1000};

  struct Size {
    int width;
    int height;
    friend bool operator==(const Size&, const Size&) = default;
  };
  // The frame size for `display`: its own size, or for a display wider than
  // kMaximumWidth that width and the height in proportion; each truncated
  // and at least 1.
  static Size frameSize(const Display& display);

  // A reader whose callbacks run on the main thread and whose recognizers
  // come from `recognizers`. `frameInterval` is for tests.
  static std::shared_ptr<DisplayReader> make(Update update, Failure failure,
                                             std::shared_ptr<RecognizerPool> recognizers,
                                             std::chrono::milliseconds frameInterval = kFrameInterval);
  ~DisplayReader();
  DisplayReader(const DisplayReader&) = delete;
  DisplayReader& operator=(const DisplayReader&) = delete;

  // Opens the capture of `filter` through `source`, makes the word index
  // and takes a recognizer, on the reader's queue; then `started` runs on
  // the main thread and, when
  // it succeeded and no stop came meanwhile, frames begin: the first at
  // once, then one per interval (counted from the start of the previous
  // one). Call once.
  void start(std::shared_ptr<DisplaySource> source, CaptureFilter filter, Started started);

  // Ends the capture: a recognition under way is abandoned, no frame
  // follows, the capture is closed and the recognizer goes back to the pool
  // on the reader's queue, after a start under way (none of it waits for
  // the main thread). Never fails; further calls do nothing.
  void stop();

  // The lines of the screen `image` whose confidence is at least
  // kMinimumConfidence, in the recognizer's order; nullopt when `stop` ended
  // recognition early. Throws what the recognizer throws.
  static std::optional<std::vector<std::string>> recognizeText(TextRecognizer& recognizer, const GreyImage& image,
                                                               std::stop_token stop);
  // The texts of `lines` whose confidence is at least kMinimumConfidence.
  static std::vector<std::string> confidentText(const std::vector<RecognizedLine>& lines);

 private:
  struct Passkey {};

 public:
  DisplayReader(Passkey, Update update, Failure failure, std::shared_ptr<RecognizerPool> recognizers,
                std::chrono::milliseconds frameInterval);

 private:
  void started(std::exception_ptr error, const Started& done);
  // The reader's queue: no further frame, the capture closed, the
  // recognizer back in the pool.
  void close();
  void tick();
  void handle(Frame frame);

  const Update update_;
  const Failure failure_;
  const std::shared_ptr<RecognizerPool> recognizers_;
  const std::chrono::milliseconds frameInterval_;
  std::stop_source stop_;

  // Main thread only.
  bool streaming_ = false;  // started and not stopped

  // The reader's queue only.
  std::unique_ptr<DisplayCapture> capture_;
  std::unique_ptr<TextRecognizer> recognizer_;
  std::unique_ptr<WordIndex> index_;  // made by the start
  ScreenText text_{ScreenText::sharedKept()};
  std::optional<std::vector<std::string>> lastLines_;
  TimerId nextFrame_ = 0;

  // Last, so that it stops first: its tasks use the members above.
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace vexo
