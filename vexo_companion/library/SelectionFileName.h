// The names of the engine's candidate-selection files.
#pragma once

#include <string_view>

namespace vexo {

inline constexpr std::string_view kSelectionFilePrefix = "rime-jit-selected-";

// True when `name` is a whole selection-file name: "rime-jit-selected-",
// one or more of [A-Za-z0-9_-], then ".tsv" (case-sensitive). A path with a
// folder never passes.
bool isSelectionFileName(std::string_view name);

}  // namespace vexo
