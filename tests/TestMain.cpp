// The test programs' entry (the widget tests have their own).
#include <gmock/gmock.h>

#include "kit/TestRun.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  return vexo::test::runAllTests();
}
