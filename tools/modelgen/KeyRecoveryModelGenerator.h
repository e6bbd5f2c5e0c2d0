// Generates the key-recovery engine's "phonetic.bin" and "characters.bin"
// from Debian's Rime data: syllables and character readings from the
// "luna_pinyin" dictionary, their double-pinyin codes from a schema's
// spelling rules, and syllable and character n-gram statistics from the word
// frequencies of "essay.txt".
#pragma once

#include <filesystem>

#include "KeyRecoveryWriter.h"

namespace vexo::modelgen {

struct RimeDataFiles {
  std::filesystem::path dictionary;  // luna_pinyin.dict.yaml
  std::filesystem::path essay;       // essay.txt
  std::filesystem::path schema;      // double_pinyin_flypy.schema.yaml (Xiaohe)

  // The three files inside `folder` (Debian: /usr/share/rime-data).
  static RimeDataFiles in(const std::filesystem::path& folder);
};

struct KeyRecoveryModels {
  PhoneticData phonetic;
  CharacterData characters;
};

// Builds both models. Throws std::runtime_error when an input cannot be
// read or yields no syllables.
KeyRecoveryModels generateKeyRecoveryModels(const RimeDataFiles& files);

// Generates and writes "phonetic.bin" and "characters.bin" into `folder`
// (created if missing). Throws std::runtime_error.
void writeKeyRecoveryModels(const RimeDataFiles& files, const std::filesystem::path& folder);

}  // namespace vexo::modelgen
