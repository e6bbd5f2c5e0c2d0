// What the settings sections' widget tests run in: one offscreen
// QApplication for the program, and a main queue that Qt's loop drives, so
// that work finished on library workers comes back the way it does in the
// application.
#pragma once

#include <QApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "support/MainQueue.h"

namespace vexo::test {

// Made on first use and kept for the program's life (Qt allows one per
// process). Offscreen unless the environment names another platform.
inline QApplication& sectionTestApplication() {
  static QApplication* const application = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "vexo_app_tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

// Posts to the application's thread through Qt's event queue. Thread-safe.
// Use the one of sectionTestQueue(): timers it set may outlive a test.
class QtTestMainQueue final : public MainQueue {
 public:
  void post(std::function<void()> task) override {
    QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
  }
  TimerId postAfter(std::chrono::milliseconds delay, std::function<void()> task) override {
    auto pending = std::make_shared<std::atomic<bool>>(true);
    TimerId id;
    {
      std::lock_guard lock(mutex_);
      id = ++lastId_;
      timers_[id] = pending;
    }
    post([this, id, pending, delay, task = std::move(task)] {
      QTimer::singleShot(delay, qApp, [this, id, pending, task] {
        {
          std::lock_guard lock(mutex_);
          timers_.erase(id);
        }
        if (pending->exchange(false)) task();
      });
    });
    return id;
  }
  bool cancel(TimerId id) override {
    std::lock_guard lock(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    const bool wasPending = it->second->exchange(false);
    timers_.erase(it);
    return wasPending;
  }
  bool isMainThread() const override { return QThread::currentThread() == qApp->thread(); }

 private:
  std::mutex mutex_;
  TimerId lastId_ = 0;
  std::map<TimerId, std::shared_ptr<std::atomic<bool>>> timers_;
};

// Never destroyed, like the application.
inline QtTestMainQueue& sectionTestQueue() {
  static QtTestMainQueue* const queue = new QtTestMainQueue();
  return *queue;
}

}  // namespace vexo::test
