// Telling when the input method quits: Fcitx5 giving up its name on the
// session bus, as it does when it exits or crashes.
#pragma once

#include <functional>

#include "support/Subscription.h"

namespace vexo {

// Calls `exited` on the main thread (through MainQueue) each time the
// session bus reports that Fcitx5's name lost its owner, until the
// subscription ends. Nothing is reported when there is no session bus.
//
// Threads: call on the main thread; it returns at once: connecting and
// adding the match happen on a thread of the watch's own, which never
// waits on the bus. Ending the subscription (main thread) stops that thread
// before it returns, quickly, so no report is posted after. Should the main
// queue be gone first, reports are dropped.
Subscription watchInputMethodExit(std::function<void()> exited);

}  // namespace vexo
