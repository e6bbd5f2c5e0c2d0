// How long a support test waits for what another thread or the loop must
// do: far beyond a healthy run on a loaded machine, so that only a hang fails.
#pragma once

#include <chrono>

namespace vexo::test {

inline constexpr std::chrono::milliseconds kPatience{30'000};

}  // namespace vexo::test
