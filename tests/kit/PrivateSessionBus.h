// A dbus-daemon of the test's own, and a fake Fcitx5 on it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/TempDir.h"

namespace vexo::test {

// Starts a private session bus and points DBUS_SESSION_BUS_ADDRESS at it
// for the life of the object (the previous value comes back after).
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  // A bus that can start the services described by the ".service" files in
  // `serviceFolder` on demand (D-Bus activation).
  explicit PrivateSessionBus(const std::filesystem::path& serviceFolder);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  void start(const std::string& configOption);

  TempDir configDir_;
  pid_t pid_ = -1;
  std::string address_;
  std::optional<ScopedEnv> env_;
};

// How many connections the session bus (DBUS_SESSION_BUS_ADDRESS) has
// accepted so far, the one this call makes to ask included: the serial of
// a new connection's unique name (":1.N"). Throws std::runtime_error when
// the bus cannot be reached.
std::uint64_t sessionBusConnectionCount();

// Owns "org.fcitx.Fcitx5" on the session bus and serves /controller's
// CurrentInputMethod() and SetConfig(uri, value), recording every call.
// With `answer` false it takes the name but never replies (a hung Fcitx5).
class FakeFcitx5 {
 public:
  explicit FakeFcitx5(std::string currentInputMethod, bool answer = true);
  ~FakeFcitx5();
  FakeFcitx5(const FakeFcitx5&) = delete;
  FakeFcitx5& operator=(const FakeFcitx5&) = delete;

  // The uris of the SetConfig calls received so far, in order.
  std::vector<std::string> setConfigCalls();
  // Waits (bounded) until `count` SetConfig calls have arrived.
  bool waitForSetConfigCalls(std::size_t count);
  int currentInputMethodCalls();

 private:
  void serve();

  std::string current_;
  bool answer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::vector<std::string> setConfig_;  // guarded by mutex_
  std::atomic<int> currentCalls_{0};
  std::thread thread_;
};

// A session bus of the test's own that answers the bus's questions (who
// owns a name: always someone) until it has answered a GetNameOwner, and
// from then on reads nothing more until resume(): a bus that stops taking
// what a client sends, as a stopped or overloaded bus daemon does. Points
// DBUS_SESSION_BUS_ADDRESS at it for the life of the object.
class SilentSessionBus {
 public:
  SilentSessionBus();
  // Resumes, then stops serving.
  ~SilentSessionBus();
  SilentSessionBus(const SilentSessionBus&) = delete;
  SilentSessionBus& operator=(const SilentSessionBus&) = delete;

  // Whether it has stopped reading.
  bool silent() const { return silent_; }
  // Reads and answers again.
  void resume() { resumed_ = true; }

 private:
  void serve();

  TempDir dir_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> resumed_{false};
  std::thread thread_;
  std::optional<ScopedEnv> env_;
};

}  // namespace vexo::test
