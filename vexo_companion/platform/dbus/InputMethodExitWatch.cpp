#include "platform/InputMethodExitWatch.h"

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/dbus/BusListener.h"
#include "platform/dbus/Fcitx5Controller.h"
#include "support/MainQueue.h"

namespace vexo {

Subscription watchInputMethodExit(std::function<void()> exited) {
  assertMainThread("watchInputMethodExit");
  // Read and cleared on the main thread only; the posted calls check it.
  auto alive = std::make_shared<bool>(true);
  const std::string rule =
      std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                  "member='NameOwnerChanged',arg0='") +
      fcitx5::kServiceName + "'";
  auto listener = std::make_shared<BusListener>(
      BusListener::Bus::session, "Glanceword.im",
      [alive, rule, exited = std::move(exited)](BusListener& listener) {
        listener.addMatch(rule, [alive, exited](sd_bus_message* message) {
          const char* name = nullptr;
          const char* oldOwner = nullptr;
          const char* newOwner = nullptr;
          if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) < 0) return;
          // Only a name left without an owner: a new owner is an input
          // method that started.
          if (newOwner == nullptr || *newOwner != '\0') return;
          // Without a main queue the program is on its way out.
          if (MainQueue* queue = MainQueue::sharedOrNull()) {
            queue->post([alive, exited] {
              if (*alive) exited();
            });
          }
        });
      });
  return Subscription([alive, listener]() mutable {
    *alive = false;
    listener.reset();
  });
}

}  // namespace vexo
