#include "kit/FakeLogind.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vexo::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInterface = "org.freedesktop.login1.Session";

int property(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/, const char* name,
             sd_bus_message* reply, void* data, sd_bus_error* /*error*/) {
  const auto* self = static_cast<const FakeLogind*>(data);
  if (std::string(name) == "Id") return sd_bus_message_append(reply, "s", "c1");
  return sd_bus_message_append(reply, "b", static_cast<int>(self->active()));
}

}  // namespace

FakeLogind::FakeLogind(bool active) : active_(active) {
  thread_ = std::thread([this] { serve(); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!ready_ && !failed_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  if (!ready_) {
    stop_ = true;
    thread_.join();
    throw std::runtime_error("fake logind did not come up");
  }
}

FakeLogind::~FakeLogind() {
  stop_ = true;
  thread_.join();
}

void FakeLogind::setActive(bool active) {
  active_ = active;
  ++pending_;
}

void FakeLogind::serve() {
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
      sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1/session/auto", kInterface, vtable, this) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    failed_ = true;
    sd_bus_flush_close_unref(bus);
    return;
  }
  ready_ = true;
  while (!stop_) {
    if (pending_.load() > 0) {
      --pending_;
      sd_bus_emit_properties_changed(bus, session.c_str(), kInterface, "Active", nullptr);
      ++announced_;
      continue;
    }
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    sd_bus_wait(bus, 5'000);
  }
  sd_bus_flush_close_unref(bus);
}

}  // namespace vexo::test
