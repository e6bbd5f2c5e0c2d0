// What the settings sections' widget tests run in: the program's one
// offscreen QApplication (made by its main()) and the application's own main
// queue on Qt's loop, so that work finished on library workers comes back
// the way it does in the application.
#pragma once

#include <QApplication>

#include "app/QtMainQueue.h"

namespace vexo::test {

inline QApplication& sectionTestApplication() { return *qApp; }

// One for the program and never destroyed: timers it set may outlive a test.
inline QtMainQueue& sectionTestQueue() {
  static QtMainQueue* const queue = new QtMainQueue();
  return *queue;
}

}  // namespace vexo::test
