// A letter trie over one layout's syllable spellings, built at load, with
// the first-letter lists and (alternative layout) the valid two-letter codes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::keyrec {

struct SyllableTrieNode {
  int32_t child[26] = {};        // 0: none (node 0 is the root, so nothing points back to it)
  std::vector<int32_t> syllables;  // ids whose spelling ends here, ascending
};

struct SyllableTrie {
  std::vector<SyllableTrieNode> nodes;  // [0] the root
  // Per first letter: every syllable whose spelling here has two or more
  // letters, ascending ids.
  std::array<std::vector<int32_t>, 26> firstLetter;
  const std::vector<std::string>* spellings = nullptr;  // indexed by syllable id
  bool alternative = false;
  // [first][second] = 1 for every two-letter alternative spelling; all zero
  // in the full layout.
  uint8_t twoLetterCode[26][26] = {};

  // The child of `node` over letter 'a'..'z'; 0 when none (or not a letter).
  int32_t child(int32_t node, char letter) const {
    const unsigned i = static_cast<unsigned char>(letter) - 'a';
    return i < 26 ? nodes[static_cast<size_t>(node)].child[i] : 0;
  }
  // Whether letters a, b ('a'..'z') form a valid two-letter code.
  bool validPair(char a, char b) const {
    const unsigned i = static_cast<unsigned char>(a) - 'a', j = static_cast<unsigned char>(b) - 'a';
    return i < 26 && j < 26 && twoLetterCode[i][j] != 0;
  }
};

// Builds the trie over spellings[1..] (id 0, the boundary syllable, is never
// inserted). Spellings must be 'a'..'z' only (the loader guarantees it).
// `spellings` must outlive the trie. Throws std::bad_alloc.
void buildSyllableTrie(const std::vector<std::string>& spellings, bool alternative, SyllableTrie* trie);

}  // namespace vexo::keyrec
