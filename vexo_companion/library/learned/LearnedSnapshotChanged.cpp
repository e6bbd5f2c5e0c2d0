#include "library/learned/LearnedSnapshotChanged.h"

#include "foundation/Localization.h"

namespace vexo {

LearnedSnapshotChanged::LearnedSnapshotChanged()
    : message_(localizedString("retryAfterTyping",
                               "Learned words changed during sync. Try again when typing pauses.")) {}

}  // namespace vexo
