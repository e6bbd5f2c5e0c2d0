// The user's answer to one LibraryConflict.
#pragma once

#include "library/LibraryConflict.h"

namespace vexo {

// Applies only while both versions still have the conflict's fingerprints:
// once either side changes again, the path is decided afresh. A plain
// value; any thread.
struct LibraryResolution {
  LibraryConflict conflict;
  // true keeps the local version, false the shared one; either may be an
  // absence, which then deletes the path.
  bool useLocal = false;

  friend bool operator==(const LibraryResolution&, const LibraryResolution&) = default;
};

}  // namespace vexo
