// Telling when the screens go dark: the X screen saver comes on, or DPMS
// puts the monitors into standby, suspend or off.
#pragma once

#include <chrono>
#include <functional>

#include "support/Subscription.h"

namespace vexo {

// Calls `asleep` on the main thread (through MainQueue) each time the
// screens go dark after being lit, until the subscription ends. DPMS
// announces nothing, so both states are asked every `interval` on a
// connection and a thread of the watch's own; a server without either
// extension never reports that state. Screens dark at the start are not
// reported. Main thread only. Throws DisplayError when the X11 display
// cannot be reached (a Wayland session: waylandSession).
Subscription watchScreensAsleep(std::function<void()> asleep,
                                std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace vexo
