// Whether another X11 client holds the keyboard grabbed: a password prompt
// or a screen locker that takes every key for itself. X11 has no secure
// event input; such a grab is the nearest sign that what is typed now is
// private.
#pragma once

#include <optional>

namespace vexo {

// Asks the server of DISPLAY in one round trip, without ever grabbing: it
// asks for the keyboard on an unmapped window of its own, which the server
// refuses with AlreadyGrabbed while another client holds the keyboard and
// with NotViewable otherwise. nullopt when it cannot tell (no display, the
// connection lost). Keeps one connection for the process (made again after
// a loss). Thread-safe.
std::optional<bool> keyboardGrabbedByAnotherClient();

}  // namespace vexo
