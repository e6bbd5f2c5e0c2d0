// Test-only entry to the selection-file loader. The engine may replace or
// extend a file between the loader's steps; tests stand in for it here.
// Production code calls library::loadSelectionFiles.
#pragma once

#include <filesystem>
#include <functional>

#include "library/LibraryFile.h"

namespace vexo::library::detail {

struct SelectionLoadHooks {
  // Called with each selection file's path after safeURL accepted it and
  // before it is opened.
  std::function<void(const std::filesystem::path&)> beforeOpen;
  // Called after the opened file's type and size passed, before reading.
  std::function<void(const std::filesystem::path&)> beforeRead;
};

// loadSelectionFiles with the hooks called at those points.
FilesMap loadSelectionFilesForTesting(const std::filesystem::path& folder,
                                      const SelectionLoadHooks& hooks);

}  // namespace vexo::library::detail
