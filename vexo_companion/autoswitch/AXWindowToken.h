// One window, as the auto switch remembers it: the key of its per-window
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/FocusSource.h"

namespace vexo {

struct AXWindowToken {
  // The owning process (0: not known).
  std::int32_t pid = 0;
  // The window itself (X11: its window id).
  FocusSource::WindowId element = 0;

  friend bool operator==(const AXWindowToken&, const AXWindowToken&) = default;
};

}  // namespace vexo

template <>
struct std::hash<vexo::AXWindowToken> {
  std::size_t operator()(const vexo::AXWindowToken& token) const noexcept {
    const std::uint64_t key =
        (std::uint64_t{static_cast<std::uint32_t>(token.pid)} << 32) | std::uint64_t{token.element};
    return std::hash<std::uint64_t>{}(key);
  }
};
