#include "kit/FakeDisplaySource.h"

#include <utility>

#include "support/MainQueue.h"

namespace vexo::test {

class FakeDisplaySource::Capture final : public DisplayCapture {
 public:
  Capture(FakeDisplaySource& source, std::uint32_t display) : source_(source), display_(display) {}
  ~Capture() override {
    std::lock_guard lock(source_.mutex_);
    --source_.openCaptures_;
  }

  Frame capture() override {
    std::unique_lock lock(source_.mutex_);
    Screen& screen = source_.screens_[display_];
    ++screen.captures;
    source_.released_.wait(lock, [this] { return !source_.holdingCaptures_; });
    if (std::exception_ptr error = std::exchange(screen.captureError, nullptr)) std::rethrow_exception(error);
    if (!std::exchange(screen.pending, false)) return Frame{Frame::Status::idle, {}};
    return screen.frame;
  }

 private:
  FakeDisplaySource& source_;
  std::uint32_t display_;
};

void FakeDisplaySource::setDisplays(std::vector<Display> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void FakeDisplaySource::failListing(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  listingError_ = std::move(error);
}

void FakeDisplaySource::show(std::uint32_t display, Frame frame) {
  std::lock_guard lock(mutex_);
  Screen& screen = screens_[display];
  screen.frame = std::move(frame);
  screen.pending = true;
}

void FakeDisplaySource::failOpen(std::uint32_t display, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  screens_[display].openError = std::move(error);
}

void FakeDisplaySource::failCapture(std::uint32_t display, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  screens_[display].captureError = std::move(error);
}

void FakeDisplaySource::holdOpens() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeDisplaySource::holdCaptures() {
  std::lock_guard lock(mutex_);
  holdingCaptures_ = true;
}

void FakeDisplaySource::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    holdingCaptures_ = false;
  }
  released_.notify_all();
}

std::vector<FakeDisplaySource::Opened> FakeDisplaySource::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

int FakeDisplaySource::listings() {
  std::lock_guard lock(mutex_);
  return listings_;
}

int FakeDisplaySource::captures(std::uint32_t display) {
  std::lock_guard lock(mutex_);
  return screens_[display].captures;
}

int FakeDisplaySource::openCaptures() {
  std::lock_guard lock(mutex_);
  return openCaptures_;
}

void FakeDisplaySource::announceChange() {
  MainQueue::shared().post([watchers = watchers_] {
    const auto current = *watchers;  // a callback may end its subscription
    for (const auto& [id, changed] : current) changed();
  });
}

std::vector<Display> FakeDisplaySource::displays() {
  std::lock_guard lock(mutex_);
  ++listings_;
  if (listingError_) std::rethrow_exception(listingError_);
  return displays_;
}

std::unique_ptr<DisplayCapture> FakeDisplaySource::open(const CaptureFilter& filter, int width, int height) {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return !holding_; });
  opened_.push_back({filter, width, height});
  if (std::exception_ptr error = screens_[filter.display.id].openError) std::rethrow_exception(error);
  ++openCaptures_;
  return std::make_unique<Capture>(*this, filter.display.id);
}

Subscription FakeDisplaySource::watchChanges(std::function<void()> changed) {
  const int id = nextWatcher_++;
  (*watchers_)[id] = std::move(changed);
  return Subscription([watchers = watchers_, id] { watchers->erase(id); });
}

}  // namespace vexo::test
