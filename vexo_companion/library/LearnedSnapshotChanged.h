// The error that says learned-word files changed under an operation that
// read them first: the cloud sync of learned words tries again on it.
#pragma once

#include <exception>
#include <string>

#include "foundation/Localization.h"

namespace vexo {

// No fields; callers act on the type. The text is looked up when the error
// is made. Any thread.
class LearnedSnapshotChanged : public std::exception {
 public:
  LearnedSnapshotChanged()
      : message_(localizedString("retryAfterTyping",
                                 "Learned words changed during sync. Try again when typing pauses.")) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace vexo
