// The running input method's process, so that a screen capture can leave
// out its windows (the candidate list shows what the user is typing).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace vexo {

// The process of the input method (Fcitx5) that owns its name on the
// session bus, as the bus knows it; nullopt when none does or the bus does
// not answer within `timeout`. Any thread; blocks at most `timeout`.
std::optional<pid_t> inputMethodProcess(std::chrono::milliseconds timeout);

}  // namespace vexo
