// Requests to the running input method: redeploy, or sync user data.
#pragma once

#include <memory>

namespace vexo {

// Thread-safe. Requests are sent without waiting for an answer; whether the
// input method acts on them is its own affair. Posting may wait briefly on
// the bus (Fcitx5's: a bounded question), so it happens off the main thread
// (MacDictionarySync::flushPendingSquirrelNotificationsLater).
class InputMethodNotifier {
 public:
  enum class Request {
    reload,  // redeploy (the "SquirrelReloadNotification")
    sync,    // sync user data (the "SquirrelSyncNotification")
  };

  // What became of a request.
  enum class Delivery {
    delivered,   // handed to a running input method, which may still ignore it
    noReceiver,  // no input method runs to receive it
    unknown,     // cannot tell: no bus, or sending failed
  };

  virtual ~InputMethodNotifier() = default;
  virtual Delivery post(Request request) = 0;

  // The process-wide notifier: Fcitx5's, unless replaced (tests).
  static std::shared_ptr<InputMethodNotifier> shared();
  static void setShared(std::shared_ptr<InputMethodNotifier> notifier);
};

// Asks Fcitx5's Rime addon over the session bus:
// SetConfig("fcitx://config/addon/rime/deploy" or ".../sync", ""). Reports
// `delivered` once the request is on its way to the Fcitx5 that owns its
// bus name, `noReceiver` when there is no session bus or no Fcitx5 owns the
// name (nothing is sent, and none is started), `unknown` when asking the
// bus fails or takes longer than half a second. Never waits for Fcitx5
// itself.
std::shared_ptr<InputMethodNotifier> makeFcitx5InputMethodNotifier();

}  // namespace vexo
