// Runs an EventLoop inside Qt's main loop: the features that watch
// descriptors (focus source, folder watches, the signal descriptor) attach
// to an EventLoop, and in the application Qt's loop is the one that runs.
#pragma once

#include <QObject>
#include <QSocketNotifier>

namespace vexo {

class EventLoop;

// Main thread only; `loop` (not owned) must have been built on the main
// thread and outlive the driver. While the driver lives, whatever the loop
// has ready (posted tasks, due timers, watched descriptors) runs from Qt's
// loop. The loop's own run() must not be used meanwhile. A Qt loop nested
// inside one of the loop's tasks (a modal dialog) does not dispatch it
// again until that task returns.
class QtEventLoopDriver final : public QObject {
 public:
  explicit QtEventLoopDriver(EventLoop& loop, QObject* parent = nullptr);

 private:
  void dispatch();

  EventLoop& loop_;
  QSocketNotifier notifier_;
};

}  // namespace vexo
