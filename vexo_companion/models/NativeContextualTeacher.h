// The owner of the teacher language model (stand-in: the declarations the key
// recovery codes against; the real class replaces this file).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vexo_modelengine.h"

namespace vexo {

class NativeContextualTeacher {
 public:
  struct SequenceStats {
    VexoContextTeacherStats stats;
    int32_t unkCount;  // scalars of the sequence without a token id
  };

  explicit NativeContextualTeacher(std::filesystem::path folder);
  NativeContextualTeacher(const NativeContextualTeacher&) = delete;
  NativeContextualTeacher& operator=(const NativeContextualTeacher&) = delete;

  static NativeContextualTeacher& shared();

  // One entry per sequence, in order; nothing when stopped or no model is
  // loaded (after loading it first when `loadIfNeeded`).
  std::optional<std::vector<SequenceStats>> sequenceStats(const std::vector<std::u32string>& sequences,
                                                          std::stop_token stop = {}, bool loadIfNeeded = true);

 private:
  std::filesystem::path folder_;
};

}  // namespace vexo
