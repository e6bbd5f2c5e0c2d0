// A desktop whose displays and frames the test sets, standing in for the
// window system.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/DisplaySource.h"

namespace vexo::test {

// Thread-safe. A display's capture delivers the frame last shown on it once,
// then `idle` until the next show().
class FakeDisplaySource : public DisplaySource {
 public:
  struct Opened {
    CaptureFilter filter;
    int width;
    int height;
  };

  void setDisplays(std::vector<Display> displays);
  // Listing throws `error` (null: lists again).
  void failListing(std::exception_ptr error);
  // The next frame of `display`'s capture.
  void show(std::uint32_t display, Frame frame);
  // Opening a capture of `display` throws `error` (null: opens again).
  void failOpen(std::uint32_t display, std::exception_ptr error);
  // The next capture() of `display` throws `error`.
  void failCapture(std::uint32_t display, std::exception_ptr error);
  // While held, open() waits until release().
  void holdOpens();
  // While held, capture() waits until release() (counted in captures()
  // once it waits).
  void holdCaptures();
  void release();

  std::vector<Opened> opened();
  int listings();
  // capture() calls on `display` so far.
  int captures(std::uint32_t display);
  // Captures not yet destroyed.
  int openCaptures();
  // Runs the change callbacks on the main thread (through MainQueue).
  void announceChange();

  std::vector<Display> displays() override;
  std::unique_ptr<DisplayCapture> open(const CaptureFilter& filter, int width, int height) override;
  Subscription watchChanges(std::function<void()> changed) override;

 private:
  class Capture;
  struct Screen {
    bool pending = false;
    Frame frame;
    std::exception_ptr openError;
    std::exception_ptr captureError;
    int captures = 0;
  };

  std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Display> displays_;           // guarded by mutex_
  std::exception_ptr listingError_;         // mutex_
  std::map<std::uint32_t, Screen> screens_;  // mutex_
  std::vector<Opened> opened_;              // mutex_
  int listings_ = 0;                        // mutex_
  int openCaptures_ = 0;                    // mutex_
  bool holding_ = false;                    // mutex_
  bool holdingCaptures_ = false;            // mutex_
  // Main thread only.
  std::shared_ptr<std::map<int, std::function<void()>>> watchers_ =
      std::make_shared<std::map<int, std::function<void()>>>();
  int nextWatcher_ = 0;
};

}  // namespace vexo::test
