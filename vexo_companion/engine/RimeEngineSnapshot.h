// One look at the engine bridge's main session, copied out of librime.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vexo {

struct RimeSnapshot {
  std::string input;    // raw input of the main session; empty when none
  std::string preedit;  // display preedit
  std::vector<std::string> candidates;  // after the output transform
  std::optional<std::string> fullInputCandidate;  // first candidate, when it covers the whole input
  std::string commit;   // the pending commit taken with the snapshot
};

}  // namespace vexo
