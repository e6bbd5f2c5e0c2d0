// The login session's Active state as logind tells it, with a fake logind
// on a private bus standing in for the system bus.
#include "platform/LoginSessionWatch.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kit/EventLoopWait.h"
#include "kit/PrivateSessionBus.h"
#include "kit/TempDir.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

// Owns "org.freedesktop.login1" and serves one session, "c1", both at its
// own path and at "auto", with the properties Id and Active.
class FakeLogind {
 public:
  explicit FakeLogind(bool active) : active_(active) {
    thread_ = std::thread([this] { serve(); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ready_ && !failed_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    if (!ready_) {
      stop_ = true;
      thread_.join();
      throw std::runtime_error("fake logind did not come up");
    }
  }
  ~FakeLogind() {
    stop_ = true;
    thread_.join();
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Changes Active and announces it.
  void setActive(bool active) {
    active_ = active;
    announce_ = true;
  }

 private:
  static int property(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/, const char* name,
                      sd_bus_message* reply, void* data, sd_bus_error* /*error*/) {
    auto* self = static_cast<FakeLogind*>(data);
    if (std::string(name) == "Id") return sd_bus_message_append(reply, "s", "c1");
    return sd_bus_message_append(reply, "b", static_cast<int>(self->active_.load()));
  }

  void serve() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Id", "s", property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Active", "b", property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
      failed_ = true;
      return;
    }
    char* path = nullptr;
    sd_bus_path_encode("/org/freedesktop/login1/session", "c1", &path);
    const std::string session = path;
    std::free(path);
    if (sd_bus_add_object_vtable(bus, nullptr, session.c_str(), kInterface, vtable, this) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1/session/auto", kInterface, vtable, this) <
            0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
      failed_ = true;
      sd_bus_flush_close_unref(bus);
      return;
    }
    ready_ = true;
    while (!stop_) {
      if (announce_.exchange(false)) {
        sd_bus_emit_properties_changed(bus, session.c_str(), kInterface, "Active", nullptr);
      }
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      sd_bus_wait(bus, 10'000);
    }
    sd_bus_flush_close_unref(bus);
  }

  static constexpr const char* kInterface = "org.freedesktop.login1.Session";
  std::atomic<bool> active_;
  std::atomic<bool> announce_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

class LoginSessionWatchTest : public ::testing::Test {
 protected:
  bool seen(std::size_t count) {
    return test::runLoopUntil(loop_, [&] { return reports_.size() >= count; });
  }

  test::PrivateSessionBus bus_;
  test::ScopedEnv systemBus_{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()};
  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  std::vector<bool> reports_;
};

TEST_F(LoginSessionWatchTest, TellsTheStateNowAndEveryChange) {
  FakeLogind logind(true);
  Subscription watch = watchLoginSession([this](bool active) { reports_.push_back(active); });
  ASSERT_TRUE(watch);
  ASSERT_TRUE(seen(1));
  logind.setActive(false);
  ASSERT_TRUE(seen(2));
  logind.setActive(true);
  ASSERT_TRUE(seen(3));
  EXPECT_EQ(reports_, (std::vector<bool>{true, false, true}));

  watch.reset();
  logind.setActive(false);
  loop_.runUntil([] { return false; }, 100ms);
  EXPECT_EQ(reports_.size(), 3u);
}

TEST_F(LoginSessionWatchTest, WithoutLogindNothingIsWatched) {
  EXPECT_FALSE(watchLoginSession([this](bool active) { reports_.push_back(active); }));
}

}  // namespace
}  // namespace vexo
