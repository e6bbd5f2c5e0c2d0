// A real Secret Service for tests: gnome-keyring-daemon on the test's
// session bus.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace vexo::test {

class KeyringDaemon {
 public:
  // Starts gnome-keyring-daemon (secrets component only, no display) on the
  // bus of DBUS_SESSION_BUS_ADDRESS, with HOME and every XDG_* folder inside
  // `home`, and waits until it owns org.freedesktop.secrets. With a
  // password, the login keyring is unlocked with it (created when missing)
  // and is the default collection; without one, an existing login keyring
  // stays locked, and a fresh home has no default collection.
  // Returns nullptr with `whyNot` set only when the daemon cannot run here
  // (not installed, or it exits at once); throws std::runtime_error when it
  // runs but never takes the name.
  static std::unique_ptr<KeyringDaemon> start(const std::filesystem::path& home,
                                              const std::optional<std::string>& password,
                                              std::string& whyNot);

  // Stops the daemon and waits until its name has left the bus, so the next
  // daemon (or the absence of one) is what the next call meets.
  ~KeyringDaemon();
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

 private:
  explicit KeyringDaemon(pid_t pid) : pid_(pid) {}

  pid_t pid_;
};

// True while something owns `name` on the session bus.
bool sessionBusNameHasOwner(const std::string& name);

}  // namespace vexo::test
