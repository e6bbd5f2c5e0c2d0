#include "platform/InputMethodNotifier.h"

#include "platform/dbus/Fcitx5Controller.h"
#include "support/ProcessShared.h"

namespace vexo {
namespace {

// Short: a request is sent while the user may be waiting for it (a deletion,
// a sync).
constexpr std::chrono::milliseconds kRequestTimeout{500};

class Fcitx5InputMethodNotifier final : public InputMethodNotifier {
 public:
  Delivery post(Request request) override {
    switch (fcitx5::setConfig(request == Request::reload ? "fcitx://config/addon/rime/deploy"
                                                         : "fcitx://config/addon/rime/sync",
                              kRequestTimeout)) {
      case fcitx5::SetConfigOutcome::sent:
        return Delivery::delivered;
      case fcitx5::SetConfigOutcome::noOwner:
        return Delivery::noReceiver;
      case fcitx5::SetConfigOutcome::failed:
        break;
    }
    return Delivery::unknown;
  }
};

auto& sharedNotifier() {
  static ProcessShared<InputMethodNotifier, std::shared_ptr<InputMethodNotifier> (*)()> instance(
      makeFcitx5InputMethodNotifier);
  return instance;
}

}  // namespace

std::shared_ptr<InputMethodNotifier> makeFcitx5InputMethodNotifier() {
  return std::make_shared<Fcitx5InputMethodNotifier>();
}

std::shared_ptr<InputMethodNotifier> InputMethodNotifier::shared() { return sharedNotifier().get(); }

void InputMethodNotifier::setShared(std::shared_ptr<InputMethodNotifier> notifier) {
  sharedNotifier().set(std::move(notifier));
}

}  // namespace vexo
