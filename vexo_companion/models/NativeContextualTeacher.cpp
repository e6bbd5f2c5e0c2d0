// Stand-in: no model is ever loaded.
#include "models/NativeContextualTeacher.h"

#include <utility>

#include "platform/Bundle.h"

namespace vexo {

NativeContextualTeacher::NativeContextualTeacher(std::filesystem::path folder) : folder_(std::move(folder)) {}

NativeContextualTeacher& NativeContextualTeacher::shared() {
  static NativeContextualTeacher* instance =
      new NativeContextualTeacher(Bundle::main()->folder() / "Models");  // lives for the process
  return *instance;
}

std::optional<std::vector<NativeContextualTeacher::SequenceStats>> NativeContextualTeacher::sequenceStats(
    const std::vector<std::u32string>&, std::stop_token, bool) {
  return std::nullopt;
}

}  // namespace vexo
