// Telling when the input method quits: Fcitx5 giving up its name on the
// session bus, as it does when it exits or crashes.
#pragma once

#include <functional>

#include "support/Subscription.h"

namespace vexo {

// Calls `exited` on the main thread (through MainQueue) each time the
// session bus reports that Fcitx5's name lost its owner, until the
// subscription ends. An empty subscription, and nothing reported, when
// there is no session bus. Main thread only; the bus is read on a thread
// of the watch's own.
Subscription watchInputMethodExit(std::function<void()> exited);

}  // namespace vexo
