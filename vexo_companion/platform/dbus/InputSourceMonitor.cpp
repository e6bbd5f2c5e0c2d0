#include "platform/InputSourceMonitor.h"

#include "platform/dbus/Fcitx5Controller.h"
#include "support/ProcessShared.h"

namespace vexo {
namespace {

// Short: a hung Fcitx5 must not hold up the poll, and an answer that late
// is stale anyway.
constexpr std::chrono::milliseconds kQuestionTimeout{500};

class Fcitx5InputSourceMonitor final : public InputSourceMonitor {
 public:
  std::optional<InputSource> current() override {
    fcitx5::CurrentInputMethod answer = fcitx5::currentInputMethod(kQuestionTimeout);
    switch (answer.outcome) {
      case fcitx5::CurrentInputMethod::Outcome::notRunning:
        return InputSource{"keyboard", std::nullopt};
      case fcitx5::CurrentInputMethod::Outcome::failed:
        return std::nullopt;
      case fcitx5::CurrentInputMethod::Outcome::answered:
        break;
    }
    if (answer.name == "rime") return InputSource{kRimeIdentifier, kRimeIdentifier};
    return InputSource{answer.name, std::nullopt};
  }
};

auto& sharedMonitor() {
  static ProcessShared<InputSourceMonitor, std::shared_ptr<InputSourceMonitor> (*)()> instance(
      makeFcitx5InputSourceMonitor);
  return instance;
}

}  // namespace

std::shared_ptr<InputSourceMonitor> makeFcitx5InputSourceMonitor() {
  return std::make_shared<Fcitx5InputSourceMonitor>();
}

std::shared_ptr<InputSourceMonitor> InputSourceMonitor::shared() { return sharedMonitor().get(); }

void InputSourceMonitor::setShared(std::shared_ptr<InputSourceMonitor> monitor) {
  sharedMonitor().set(std::move(monitor));
}

}  // namespace vexo
