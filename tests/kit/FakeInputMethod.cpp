#include "kit/FakeInputMethod.h"

#include <gtest/gtest.h>

#include "kit/EventLoopWait.h"
#include "support/EventLoop.h"

namespace vexo::test {

FakeInputMethodScope::FakeInputMethodScope() {
  monitor->set(kKeyboard);
  UserDefaults::setStandard(defaults);
  InputSourceMonitor::setShared(monitor);
  InputMethodNotifier::setShared(notifier);
}

FakeInputMethodScope::~FakeInputMethodScope() {
  InputMethodNotifier::setShared(nullptr);
  InputSourceMonitor::setShared(nullptr);
  UserDefaults::setStandard(nullptr);
}

void FakeInputMethodScope::changeSourceTo(EventLoop& loop, const InputSource& source) {
  int seen = 0;
  Subscription watch = changes.subscribe([&](const std::optional<InputSource>&) { ++seen; });
  // The first poll is the baseline: the change must come after it.
  const int asked = monitor->calls();
  ASSERT_TRUE(runLoopUntil(loop, [&] { return monitor->calls() > asked; }));
  monitor->set(source);
  ASSERT_TRUE(runLoopUntil(loop, [&] { return seen > 0; }));
}

}  // namespace vexo::test
