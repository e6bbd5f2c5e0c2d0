// Names a delayed task so it can be cancelled before it runs.
#pragma once

#include <cstdint>

namespace vexo {

// Never reused within one queue; 0 names no timer.
using TimerId = std::uint64_t;

}  // namespace vexo
