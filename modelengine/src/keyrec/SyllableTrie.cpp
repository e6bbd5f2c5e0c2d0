// Builds a layout's syllable trie.
#include "keyrec/SyllableTrie.h"

namespace vexo::keyrec {

void buildSyllableTrie(const std::vector<std::string>& spellings, bool alternative, SyllableTrie* trie) {
  *trie = SyllableTrie{};
  trie->spellings = &spellings;
  trie->alternative = alternative;
  trie->nodes.emplace_back();
  for (size_t id = 1; id < spellings.size(); ++id) {
    const std::string& spelling = spellings[id];
    int32_t node = 0;
    for (char c : spelling) {
      const int letter = c - 'a';
      int32_t next = trie->nodes[static_cast<size_t>(node)].child[letter];
      if (next == 0) {
        next = static_cast<int32_t>(trie->nodes.size());
        trie->nodes.emplace_back();  // may reallocate: index, never hold a reference
        trie->nodes[static_cast<size_t>(node)].child[letter] = next;
      }
      node = next;
    }
    trie->nodes[static_cast<size_t>(node)].syllables.push_back(static_cast<int32_t>(id));
    if (spelling.size() >= 2) trie->firstLetter[static_cast<size_t>(spelling[0] - 'a')].push_back(static_cast<int32_t>(id));
    if (alternative && spelling.size() == 2) trie->twoLetterCode[spelling[0] - 'a'][spelling[1] - 'a'] = 1;
  }
}

}  // namespace vexo::keyrec
