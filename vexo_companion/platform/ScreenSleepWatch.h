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
// connection and a thread of the watch's own: a poll, which its owner keeps
// only while it needs to know (a capture session); the connection and the
// thread end with the subscription. A server without either extension
// never reports that state. Screens dark at the start are not reported.
// Main thread only; the caller waits for no round trip (connecting too is
// the watch's thread's, so a server another client holds grabbed delays
// only the watch). Throws DisplayError when no X11 display is named
// (waylandSession in a Wayland session, else noDisplay); a display that
// cannot be reached, or is Xwayland, is never reported asleep.
Subscription watchScreensAsleep(std::function<void()> asleep,
                                std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace vexo
