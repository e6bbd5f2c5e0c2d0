// One screen word as the input method offers it: the code the user types
// and the text as it reads on screen.
#pragma once

#include <cstddef>
#include <string>

namespace vexo {

struct WordIndexEntry {
  // Lowercase ASCII letters (Xiaohe double pinyin, two per character), and
  // for Latin words also digits.
  std::string code;
  std::string word;

  friend bool operator==(const WordIndexEntry&, const WordIndexEntry&) = default;
};

// Hashes the code, then the word.
struct WordIndexEntryHash {
  std::size_t operator()(const WordIndexEntry& entry) const;
};

}  // namespace vexo
