#include "app/QtEventLoopDriver.h"

#include "support/EventLoop.h"

namespace vexo {

QtEventLoopDriver::QtEventLoopDriver(EventLoop& loop, QObject* parent)
    : QObject(parent), loop_(loop), notifier_(loop.readyDescriptor(), QSocketNotifier::Read) {
  connect(&notifier_, &QSocketNotifier::activated, this, [this] { dispatch(); });
}

void QtEventLoopDriver::dispatch() {
  // Off while dispatching, so that a Qt loop nested in a task neither
  // re-enters the loop nor spins on its still readable descriptor; what is
  // left is seen once the notifier is back on.
  notifier_.setEnabled(false);
  struct Reenable {
    QSocketNotifier& notifier;
    ~Reenable() { notifier.setEnabled(true); }
  } reenable{notifier_};
  loop_.dispatchReady();
}

}  // namespace vexo
