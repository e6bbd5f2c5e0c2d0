// Built into the test programs whose code uses the application's shared
// recognizer pool. That pool is never destroyed, and a preload or capture a
// test started may still be making a recognizer when main() returns, while
// Tesseract's own data is torn down: the pool is drained after the last
// test, as the application drains it in its stop sequence.
#include <gtest/gtest.h>

#include "screenwords/RecognizerPool.h"

namespace {

class DrainSharedRecognizerPool : public testing::Environment {
 public:
  void TearDown() override { vexo::RecognizerPool::shared()->drain(); }
};

// Registered from this program's own object file, before main() runs.
[[maybe_unused]] testing::Environment* const registered =
    testing::AddGlobalTestEnvironment(new DrainSharedRecognizerPool);

}  // namespace
