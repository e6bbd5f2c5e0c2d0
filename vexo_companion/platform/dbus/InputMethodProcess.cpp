#include "platform/InputMethodProcess.h"

#include "platform/dbus/Fcitx5Controller.h"

namespace vexo {

std::optional<pid_t> inputMethodProcess(std::chrono::milliseconds timeout) { return fcitx5::processId(timeout); }

}  // namespace vexo
