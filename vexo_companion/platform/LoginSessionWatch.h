// Whether the user's login session is the one in front on its seat (not
// switched away to another user or a greeter), as logind tells it.
#pragma once

#include <functional>

#include "support/Subscription.h"

namespace vexo {

// Follows logind's session of this process over the system bus (the
// session object "auto": this process's session, else the user's display
// session) and calls `changed` on the main thread (through MainQueue) with
// its Active property: once with the value it has now, then at every change
// logind announces, until the subscription ends. An empty subscription, and
// nothing reported, when there is no system bus or logind names no session.
// Main thread only; the bus is read on a thread of the watch's own.
Subscription watchLoginSession(std::function<void(bool active)> changed);

}  // namespace vexo
