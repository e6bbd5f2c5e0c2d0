#include "library/LibraryConflict.h"

#include <utility>

#include "foundation/LocalizedMessages.h"
#include "support/Text.h"

namespace vexo {

LibraryConflict::LibraryConflict(std::string path, std::optional<std::string> local,
                                 std::optional<std::string> shared)
    : path_(std::move(path)),
      local_(std::move(local)),
      shared_(std::move(shared)),
      message_(localizedBothDevicesChangedMessage(path_)) {}

std::string LibraryConflict::localizedDescription() const {
  return localizedBothDevicesChangedMessage(path_);
}

bool operator==(const LibraryConflict& a, const LibraryConflict& b) {
  return a.local_ == b.local_ && a.shared_ == b.shared_ && text::nfcEqual(a.path_, b.path_);
}

}  // namespace vexo
