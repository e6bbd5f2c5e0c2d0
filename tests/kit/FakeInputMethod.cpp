#include "kit/FakeInputMethod.h"

#include <gtest/gtest.h>

#include "foundation/MacDictionarySync.h"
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
  // No flush asked for by the test may run without the test's settings.
  MacDictionarySync::waitForPendingFlushes();
  InputMethodNotifier::setShared(nullptr);
  InputSourceMonitor::setShared(nullptr);
  UserDefaults::setStandard(nullptr);
}

void FakeInputMethodScope::changeSourceTo(EventLoop& loop, const InputSource& source) {
  // Listening keeps the poll going while the change comes through.
  Subscription watch = changes.subscribe([](const std::optional<InputSource>&) {});
  monitor->set(source);
  ASSERT_TRUE(runLoopUntil(loop, [&] { return changes.current() == source; }));
  MacDictionarySync::waitForPendingFlushes();
}

void FakeInputMethodScope::settle(EventLoop& loop) {
  if (changes.isPolling()) {
    ASSERT_TRUE(runLoopUntil(loop, [&] { return changes.current() == monitor->peek(); }));
  }
  MacDictionarySync::waitForPendingFlushes();
}

}  // namespace vexo::test
