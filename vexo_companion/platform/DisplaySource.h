// The screens of the desktop, and reading what they show as grey images.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/GreyImage.h"
#include "platform/PixelRect.h"
#include "support/Subscription.h"

namespace vexo {

// One screen of the desktop.
struct Display {
  // Stable while the screen exists (on X11 the RandR monitor's name atom,
  // or the root window when RandR names no monitor).
  std::uint32_t id = 0;
  // Where it lies on the desktop, in pixels.
  PixelRect frame;
  // It shows the same area as a display earlier in the list.
  bool mirrors = false;

  friend bool operator==(const Display&, const Display&) = default;
};

// What a capture reads: one display, with some windows painted out (filled
// white) so that their text is never read: those of the excluded processes
// and those of the excluded window classes, with every other window of the
// clients that own such a window.
struct CaptureFilter {
  Display display;
  std::vector<pid_t> excludedProcesses;
  // X11: the class part of WM_CLASS.
  std::vector<std::string> excludedClasses = {};
};

// One look at a display.
struct Frame {
  enum class Status {
    complete,  // `image` holds what the display shows now
    idle,      // nothing changed since the previous frame; `image` is empty
    blank,     // the display shows nothing (asleep); `image` is empty
  };
  Status status = Status::blank;
  GreyImage image;
};

// Why a display cannot be listed or read. Kinds rather than texts: the
// feature words them for the user.
class DisplayError : public std::runtime_error {
 public:
  enum class Kind {
    waylandSession,  // a Wayland session: no X11 screen holds its windows
    noDisplay,       // no X11 display is named, or it cannot be reached
    connectionLost,  // the X server closed the connection
    captureFailed,   // the server refused to hand over the screen's pixels
  };
  DisplayError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// Reads one display. Not thread-safe: one thread at a time, which may
// differ from the thread that opened it.
class DisplayCapture {
 public:
  virtual ~DisplayCapture() = default;
  // The display now, scaled to the size the capture was opened with. A
  // frame equal to the previous one (after painting out) is `idle`. Throws
  // DisplayError.
  virtual Frame capture() = 0;
};

// Thread-safe: any thread may list displays and open captures;
// watchChanges belongs to the main thread.
class DisplaySource {
 public:
  virtual ~DisplaySource() = default;

  // The displays now, in the window system's order; a display showing the
  // same area as an earlier one has `mirrors` set. Never empty. Throws
  // DisplayError.
  virtual std::vector<Display> displays() = 0;

  // A capture of `filter.display` that delivers images of `width` x
  // `height` pixels (the display's area scaled). Throws DisplayError.
  virtual std::unique_ptr<DisplayCapture> open(const CaptureFilter& filter, int width, int height) = 0;

  // Calls `changed` on the main thread (through MainQueue) after displays
  // were added, removed, resized or moved, until the subscription ends;
  // the caller lists them again. Main thread only. Throws DisplayError when
  // the window system cannot be reached.
  virtual Subscription watchChanges(std::function<void()> changed) = 0;

  // The process-wide source: the X11 one, unless replaced (tests).
  static std::shared_ptr<DisplaySource> shared();
  static void setShared(std::shared_ptr<DisplaySource> source);
};

// The screens of the X11 display named by DISPLAY, through xcb: RandR 1.5
// monitors (the whole root window when RandR names none), captured with
// MIT-SHM where the server offers it (else GetImage), converted to grey.
// Excluded windows are found among the root window's children and their
// children (where a window manager puts client windows) by _NET_WM_PID or
// the X-Resource extension's client pid and by WM_CLASS, together with the
// other windows of the X clients that own one; only their uncovered parts
// are painted out. The windows are listed and the pixels read within one
// grab of the server, so a window that appears or moves meanwhile is
// never read. Refuses (DisplayError waylandSession) in
// a Wayland session, where DISPLAY is missing or unusable or names
// Xwayland, which holds only the windows of X11 programs.
std::shared_ptr<DisplaySource> makeX11DisplaySource();

}  // namespace vexo
