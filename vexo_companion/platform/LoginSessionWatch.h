// Whether the user's login session is the one in front on its seat (not
// switched away to another user or a greeter), as logind tells it.
#pragma once

#include <functional>

#include "support/Subscription.h"

namespace vexo {

// Follows logind's session of this process over the system bus (the
// session object "auto": this process's session, else the user's display
// session) and calls `changed` on the main thread (through MainQueue) with
// its Active property: once with the value it has when the watch is set
// up, then at every change logind announces, until the subscription ends.
// Nothing is reported when there is no system bus or logind names no
// session.
//
// Threads: call on the main thread; it returns at once: connecting and the
// questions to logind happen on a thread of the watch's own, which never
// waits on the bus. Ending the subscription (main thread) stops that thread
// before it returns, quickly, so no report is posted after; end it before
// the main queue goes. Should the main queue be gone first, reports are
// dropped, never delivered elsewhere.
Subscription watchLoginSession(std::function<void(bool active)> changed);

}  // namespace vexo
