// Test-only entry to the batch writer of LibraryInstallation. Another
// process may change a file between the start of a batch and that file's
// turn; tests stand in for it here. Production code calls
// LibraryInstallation::writeFiles.
#pragma once

#include <filesystem>
#include <functional>

#include "library/LibraryInstallation.h"

namespace vexo::detail {

// LibraryInstallation::writeFiles, calling `beforeEach(target)` at every
// entry's turn (skipped entries included), before the target is read again.
// Whatever `beforeEach` throws fails the batch like any other step.
void writeFilesForTesting(const LibraryInstallation::WriteBatch& batch,
                          const LibraryInstallation::ExpectedFiles& expected,
                          const std::function<void(const std::filesystem::path&)>& beforeEach);

}  // namespace vexo::detail
