// The learned-word snapshot files changed under an operation that read them
// first: the input method exported while a sync was under way.
#pragma once

#include <exception>
#include <string>

namespace vexo {

// Callers act on the type: the cloud sync of learned words starts a new
// attempt on it, and the library status shows what(). Thrown only before a
// write, so it never stands for a partial result. Any thread.
class LearnedSnapshotChanged : public std::exception {
 public:
  // Looks the text up in the interface language of this moment.
  LearnedSnapshotChanged();

  // "Learned words changed during sync. Try again when typing pauses."
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace vexo
