// Reads the words on all screens: one capture per display (mirrors once),
// kept in step with the display list, the entries of all displays joined
// for the screen-words controller.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DisplaySource.h"
#include "screenwords/DisplayReader.h"
#include "screenwords/RecognizerPool.h"
#include "screenwords/WordIndex.h"

namespace vexo {

// Main thread only, callbacks included. The display list is read on a
// thread of the reader's own; each capture runs on its display reader's
// thread. Destroying the reader stops it.
//
// Errors given to `status` are AppError with a localized text for the
// platform's own failures (a Wayland session, no X11 display, a lost
// connection, missing recognition data), else the error as it came.
class ScreenReader {
 public:
  using Entries = std::vector<WordIndex::Entry>;
  // The entries of all displays: each display's in its own order, the
  // displays in no particular order.
  using Update = std::function<void(const Entries& entries)>;
  // After every completed refresh: the number of running captures and one
  // stored capture error (or null); after a failed listing of the displays:
  // the number of captures and that error.
  using Status = std::function<void(std::size_t displayCount, std::exception_ptr error)>;

  // What the reader reads through; tests pass fakes.
  struct Services {
    std::shared_ptr<DisplaySource> displays;
    std::shared_ptr<RecognizerPool> recognizers;
    // The processes whose windows are never read, asked at every listing of
    // the displays (on the listing thread).
    std::function<std::vector<pid_t>()> excludedProcesses;
    std::chrono::milliseconds frameInterval = DisplayReader::kFrameInterval;
    // The window classes never read, with the other windows of the clients
    // that own one.
    std::vector<std::string> excludedClasses = {};

    // The shared X11 source and Tesseract pool; excluded are this
    // application's windows and the input method's (its candidate lists):
    // those of Fcitx5's process as the session bus names it, and those of
    // Fcitx5's window class, which also covers a Fcitx5 whose process the
    // bus did not tell in time.
    static Services standard();
  };

  ScreenReader(Update update, Status status);
  ScreenReader(Update update, Status status, Services services);
  ~ScreenReader();
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  // Reads the display list again and brings the captures in line with it:
  // a new display gets a capture (unless its capture failed before), a
  // display gone or changed in size or place loses its capture (a changed
  // one gets a new one). With `resetErrors` the failed displays are
  // forgotten first. Requests during a refresh are folded into one more
  // pass. Does nothing after stop().
  void refresh(bool resetErrors);

  // Stops every capture for good: no callback follows, refreshes do
  // nothing.
  void stop();

  // Loads a Tesseract recognizer into the shared pool with a throwaway
  // recognition, on the pool's thread, so that the first capture does not
  // wait for it. Once per process; any thread.
  static void warmUp();

  // `error` as `status` gives it: the platform's failures (DisplayError,
  // TextRecognitionError) become AppError with the localized text, others
  // stay as they are.
  static std::exception_ptr forUser(std::exception_ptr error);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vexo
