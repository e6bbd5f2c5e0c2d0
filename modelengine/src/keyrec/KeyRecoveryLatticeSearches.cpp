// The two lattice searches: abbreviations (letters standing for whole
// syllables) and two-edit misspellings through the fuzzy spelling table.
#include "keyrec/KeyRecoveryLattice.h"

namespace vexo::keyrec {
namespace {

constexpr size_t kMinFuzzyLetters = 4, kMaxFuzzyLetters = 72;
constexpr size_t kMaxFuzzyWalk = 7;  // letters walked in the fuzzy table from one start
constexpr int kMaxFuzzyEdits = 2;

struct Match {
  size_t end;
  uint32_t item;  // a syllable id (trie) or a fuzzy node
};

}  // namespace

CandidateList abbreviationSearch(const SearchInput& in, double cost, int mode) {
  Lattice lattice(in, false);
  const SyllableTrie& trie = in.trie();
  const std::string_view t = in.code;
  const size_t n = t.size();
  for (size_t i = 0; i < n; ++i) {
    std::vector<int32_t>& list = lattice.positionList(i);
    lattice.keepBest(&list);
    // Arcs go to later positions only, so `list` does not change below.
    for (int32_t h : list) {
      const uint8_t flags = lattice.hypothesis(h).flags;
      const bool initialNext = (flags & kInitialNextFlag) != 0;
      auto next = [&](uint8_t kind) -> uint8_t {
        uint8_t f = static_cast<uint8_t>(flags & kAbbreviatedFlag);
        if (kind == 1) f |= kAbbreviatedFlag;
        if (mode == 2 && !initialNext) f |= kInitialNextFlag;
        return f;
      };
      if (mode == 0 || (mode == 2 && !initialNext)) {
        int32_t node = 0;
        for (size_t j = i; j < n; ++j) {
          node = trie.child(node, t[j]);
          if (node == 0) break;
          for (int32_t s : trie.nodes[static_cast<size_t>(node)].syllables)
            lattice.addArc(h, j + 1, static_cast<uint16_t>(s), 0, 0.0, next(0), -1);
        }
      }
      if (mode == 0 || mode == 1 || (mode == 2 && initialNext)) {
        for (int32_t s : trie.firstLetter[static_cast<size_t>(t[i] - 'a')])
          lattice.addArc(h, i + 1, static_cast<uint16_t>(s), 1, cost, next(1), -1);
        if (mode != 0) {
          const int32_t node = trie.child(0, t[i]);
          if (node != 0)
            for (int32_t s : trie.nodes[static_cast<size_t>(node)].syllables)
              lattice.addArc(h, i + 1, static_cast<uint16_t>(s), 0, 0.0, next(0), -1);
        }
      }
    }
  }
  return lattice.extract(lattice.positionList(n), t, -1,
                         mode == 0 ? VEXO_KEYREC_SUB_ABBREVIATION : VEXO_KEYREC_SUB_INITIALS, true);
}

CandidateList fuzzySearch(const SearchInput& in) {
  const std::string_view t = in.code;
  const size_t n = t.size();
  if (n < kMinFuzzyLetters || n > kMaxFuzzyLetters) return {};
  Lattice lattice(in, true);
  const SyllableTrie& trie = in.trie();
  const FuzzyTable& fuzzy = in.context->fuzzy(in.alternative);
  std::vector<Match> trieMatches, fuzzyMatches;
  for (size_t k = 0; k < n; ++k) {
    trieMatches.clear();
    int32_t node = 0;
    for (size_t j = k; j < n; ++j) {
      node = trie.child(node, t[j]);
      if (node == 0) break;
      for (int32_t s : trie.nodes[static_cast<size_t>(node)].syllables)
        trieMatches.push_back(Match{j + 1, static_cast<uint32_t>(s)});
    }
    fuzzyMatches.clear();
    uint32_t at = 0;
    for (size_t j = k; j < n && j < k + kMaxFuzzyWalk; ++j) {
      at = fuzzy.child(at, static_cast<uint32_t>(t[j] - 'a'));
      if (at == 0) break;
      if (fuzzy.node(at).targetCount > 0) fuzzyMatches.push_back(Match{j + 1, at});
    }
    for (int m = 0; m <= kMaxFuzzyEdits; ++m) {
      std::vector<int32_t>& list = lattice.layerList(k, m);
      lattice.keepBest(&list);
      for (int32_t h : list) {
        for (const Match& match : trieMatches)
          lattice.addArc(h, match.end, static_cast<uint16_t>(match.item), 0, 0.0, 0, m);
        if (m >= kMaxFuzzyEdits) continue;
        for (const Match& match : fuzzyMatches) {
          const FuzzyNode fn = fuzzy.node(match.item);
          for (uint32_t i = 0; i < fn.targetCount; ++i) {
            const FuzzyTarget target = fuzzy.target(fn.firstTarget + i);
            if (m + target.edits > kMaxFuzzyEdits) continue;
            lattice.addArc(h, match.end, target.syllable, 0, target.cost, 0, m + target.edits);
          }
        }
      }
    }
  }
  return lattice.extract(lattice.layerList(n, kMaxFuzzyEdits), t, kMaxFuzzyEdits, VEXO_KEYREC_SUB_FUZZY, false);
}

}  // namespace vexo::keyrec
