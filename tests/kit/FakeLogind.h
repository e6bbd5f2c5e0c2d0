// A fake logind for tests: "org.freedesktop.login1" on the bus that
// DBUS_SYSTEM_BUS_ADDRESS names (a private bus of the test's own), serving
// one login session whose Active state the test sets.
#pragma once

#include <atomic>
#include <thread>

namespace vexo::test {

// Serves session "c1", at its own path and at "auto", with the properties
// Id and Active, on a thread of its own. Thread-safe.
class FakeLogind {
 public:
  // Takes the name and returns once it serves. Throws std::runtime_error
  // when it cannot.
  explicit FakeLogind(bool active);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Changes Active and announces it (PropertiesChanged) from the serving
  // thread.
  void setActive(bool active);
  bool active() const { return active_.load(); }
  // How many changes have been announced so far.
  int announced() const { return announced_.load(); }

 private:
  void serve();

  std::atomic<bool> active_;
  std::atomic<int> pending_{0};
  std::atomic<int> announced_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace vexo::test
