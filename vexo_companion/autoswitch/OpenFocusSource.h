// The window system's focus source for the auto switch, with its failures
// worded for the user.
#pragma once

#include <memory>

#include "platform/FocusSource.h"

namespace vexo {

class EventLoop;

// The X11 focus source on `loop` (the main loop; not owned, it must outlive
// the source). Throws AppError with the localized text when there is no
// X11 display to follow: a Wayland session without one, no display named,
// or a display that does not answer. Main loop thread only.
std::unique_ptr<FocusSource> openFocusSource(EventLoop& loop);

// openFocusSource in two halves (connectX11FocusSource): the round trips on
// the calling thread, any thread, with the same errors; the returned half
// finishes on the main loop's thread.
FocusSourceAttach connectFocusSource();

}  // namespace vexo
