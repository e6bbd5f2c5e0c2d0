// How a test program runs its cases and what its exit status says.
#pragma once

namespace vexo::test {

// The exit status of a run in which every case skipped and none failed:
// CTest (SKIP_RETURN_CODE) reports such a suite as skipped, not passed.
inline constexpr int kAllSkipped = 77;

// Runs the cases GoogleTest was initialised with; returns 0 when all that
// ran passed, 1 when any failed, kAllSkipped when every case skipped.
// Main thread only, once per program.
int runAllTests();

}  // namespace vexo::test
