#include "screenwords/DisplayReader.h"

#include <algorithm>
#include <utility>

#include "support/MainQueue.h"

namespace vexo {
namespace {

// Where a stopped reader lets go of itself, so that its destructor, which
// waits for the reader's own thread, runs neither there nor on the main
// thread. Never destroyed: a reader may retire while the process ends.
SerialQueue& retirementQueue() {
  static SerialQueue* queue = new SerialQueue("Glanceword.retire");
  return *queue;
}

// A reference to `reader` for a task posted to the main queue. Wherever its
// last copy goes -- the main queue drops the tasks posted once the program
// is on its way out, on the posting thread, which may be the reader's own
// -- the reader itself is let go on the retirement thread: its destructor
// waits for the reader's thread, and would wait for itself there.
std::shared_ptr<DisplayReader> retiring(std::shared_ptr<DisplayReader> reader) {
  DisplayReader* raw = reader.get();
  return std::shared_ptr<DisplayReader>(raw, [reader = std::move(reader)](DisplayReader*) mutable {
    retirementQueue().post([reader = std::move(reader)] {});
  });
}

}  // namespace

DisplayReader::Size DisplayReader::frameSize(const Display& display) {
  const std::int64_t width = std::max(display.frame.width, 1);
  const std::int64_t height = std::max(display.frame.height, 1);
  if (width <= kMaximumWidth) return {static_cast<int>(width), static_cast<int>(height)};
  return {kMaximumWidth, static_cast<int>(std::max<std::int64_t>(height * kMaximumWidth / width, 1))};
}

std::shared_ptr<DisplayReader> DisplayReader::make(Update update, Failure failure,
                                                   std::shared_ptr<RecognizerPool> recognizers,
                                                   std::chrono::milliseconds frameInterval) {
  assertMainThread("DisplayReader::make");
  return std::make_shared<DisplayReader>(Passkey{}, std::move(update), std::move(failure), std::move(recognizers),
                                         frameInterval);
}

DisplayReader::DisplayReader(Passkey, Update update, Failure failure, std::shared_ptr<RecognizerPool> recognizers,
                             std::chrono::milliseconds frameInterval)
    : update_(std::move(update)),
      failure_(std::move(failure)),
      recognizers_(std::move(recognizers)),
      frameInterval_(frameInterval),
      queue_(std::make_unique<SerialQueue>("Glanceword.recognition")) {}

DisplayReader::~DisplayReader() {
  // Also without stop() (the main queue went with the stop still posted):
  // frames still queued return at once, a recognition under way is
  // abandoned, and waiting for the queue's turn also waits for a frame
  // that began before the stop and may still set up the next one. Then the
  // capture closes and the recognizer goes back, and the queue stops before
  // the members its tasks use go.
  stop_.request_stop();
  queue_->sync([this] { close(); });
  queue_.reset();
}

void DisplayReader::start(std::shared_ptr<DisplaySource> source, CaptureFilter filter, Started done) {
  assertMainThread("DisplayReader::start");
  streaming_ = true;
  const Size size = frameSize(filter.display);
  queue_->post([this, self = shared_from_this(), source = std::move(source), filter = std::move(filter), size,
                done = std::move(done)]() mutable {
    std::exception_ptr error;
    try {
      // A stop that came first spares the loading (the program may be
      // quitting).
      if (!stop_.stop_requested()) capture_ = source->open(filter, size.width, size.height);
      if (!stop_.stop_requested() && !index_) index_ = std::make_unique<WordIndex>();
      if (!stop_.stop_requested() && !recognizer_) recognizer_ = recognizers_->take();
    } catch (...) {
      error = std::current_exception();
      capture_.reset();
    }
    // The reference travels to the main thread, so that this task never
    // holds the last one.
    MainQueue::shared().post(
        [self = retiring(std::move(self)), error, done = std::move(done)] { self->started(error, done); });
  });
}

void DisplayReader::started(std::exception_ptr error, const Started& done) {
  // After a stop during the start, its teardown follows the start on the
  // queue.
  if (!error && streaming_) queue_->post([this] { tick(); });
  done(error);
}

void DisplayReader::stop() {
  assertMainThread("DisplayReader::stop");
  const bool streaming = std::exchange(streaming_, false);
  stop_.request_stop();
  if (!streaming) return;
  // Queued behind a start under way, so that it closes what the start
  // opened without waiting for the main thread (which may be quitting).
  queue_->post([this, self = shared_from_this()]() mutable {
    close();
    retirementQueue().post([self = std::move(self)] {});
  });
}

void DisplayReader::close() {
  if (nextFrame_ != 0) queue_->cancel(nextFrame_);
  nextFrame_ = 0;
  capture_.reset();
  if (recognizer_) recognizers_->put(std::move(recognizer_));
}

void DisplayReader::tick() {
  nextFrame_ = 0;
  if (stop_.stop_requested() || !capture_) return;
  const auto began = std::chrono::steady_clock::now();
  try {
    handle(capture_->capture());
  } catch (...) {
    MainQueue::shared().post([failure = failure_, error = std::current_exception()] { failure(error); });
    return;
  }
  if (stop_.stop_requested()) return;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      began + frameInterval_ - std::chrono::steady_clock::now());
  nextFrame_ = queue_->postAfter(std::max(wait, std::chrono::milliseconds(0)), [this] { tick(); });
}

void DisplayReader::handle(Frame frame) {
  std::vector<std::string> lines;
  switch (frame.status) {
    case Frame::Status::complete: {
      std::optional<std::vector<RecognizedLine>> recognized =
          text_.read(std::move(frame.image), *recognizer_, stop_.get_token());
      if (!recognized) return;  // stopped meanwhile
      lines = confidentText(*recognized);
      break;
    }
    case Frame::Status::idle:
      return;
    case Frame::Status::blank:
      // Nothing shown: no lines, and the next frame is read whole.
      text_.forget();
      break;
  }
  if (lastLines_ && *lastLines_ == lines) return;
  Entries entries = index_->entries(lines);
  lastLines_ = std::move(lines);
  MainQueue::shared().post([update = update_, entries = std::move(entries)]() mutable { update(std::move(entries)); });
}

std::optional<std::vector<std::string>> DisplayReader::recognizeText(TextRecognizer& recognizer,
                                                                     const GreyImage& image, std::stop_token stop) {
  std::optional<std::vector<RecognizedLine>> recognized =
      recognizer.recognize(image, TextLayout::screen, std::move(stop));
  if (!recognized) return std::nullopt;
  return confidentText(*recognized);
}

std::vector<std::string> DisplayReader::confidentText(const std::vector<RecognizedLine>& lines) {
  std::vector<std::string> texts;
  for (const RecognizedLine& line : lines) {
    if (line.confidence >= kMinimumConfidence) texts.push_back(line.text);
  }
  return texts;
}

}  // namespace vexo
