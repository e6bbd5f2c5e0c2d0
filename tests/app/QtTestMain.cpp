// The widget tests' entry: one QApplication on the offscreen platform for
// the whole program, so that no display is needed.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "kit/TestRun.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return vexo::test::runAllTests();
}
