#include "kit/TestRun.h"

#include <gtest/gtest.h>

namespace vexo::test {

int runAllTests() {
  const int failed = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (failed == 0 && run.successful_test_count() == 0 && run.skipped_test_count() > 0) {
    return kAllSkipped;
  }
  return failed;
}

}  // namespace vexo::test
