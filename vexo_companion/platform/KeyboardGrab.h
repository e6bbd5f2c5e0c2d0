// Whether another X11 client holds the keyboard grabbed: a password prompt
// or a screen locker that takes every key for itself. X11 has no secure
// event input; such a grab is the nearest sign that what is typed now is
// private.
#pragma once

#include <memory>
#include <optional>

namespace vexo {

// One thread at a time. Holds an X connection and an unmapped window of
// its own from the first question until it is destroyed: its owner keeps
// it only while it asks (a capture session), so nothing stays open at rest.
class KeyboardGrab {
 public:
  // Connects to nothing yet.
  KeyboardGrab();
  // Closes the connection, and the window with it.
  ~KeyboardGrab();
  KeyboardGrab(const KeyboardGrab&) = delete;
  KeyboardGrab& operator=(const KeyboardGrab&) = delete;

  // Asks the server of DISPLAY in one round trip, without ever grabbing:
  // it asks for the keyboard on its unmapped window, which the server
  // refuses with AlreadyGrabbed while another client holds the keyboard
  // and with NotViewable otherwise. nullopt when it cannot tell (no
  // display, the connection lost; a lost connection is made again at the
  // next question).
  std::optional<bool> grabbedByAnotherClient();

 private:
  struct Probe;
  std::unique_ptr<Probe> probe_;
};

}  // namespace vexo
