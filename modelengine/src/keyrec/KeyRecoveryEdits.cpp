// Proposals one key away: a neighbouring key, two keys swapped, a letter
// too many or one missing.
#include "keyrec/KeyRecoverySearch.h"
#include "keyrec/KeyboardGeometry.h"

namespace vexo::keyrec {
namespace {

constexpr double kDoubledDeletionCost = 0.25;   // a doubled letter: the likeliest extra key
constexpr double kNeighbourDeletionCost = 0.45; // brushed a neighbouring key
constexpr double kDeletionCost = 0.7;
constexpr double kTranspositionCost = 0.35;
constexpr double kInsertionCost = 1.25;
constexpr size_t kKeepKeyErrors = 8, kKeepDeletions = 6, kKeepInsertions = 6;

class EditScorer {
 public:
  EditScorer(const SearchInput& in, const std::vector<SegmentState>& literal) : in_(in), literal_(literal) {}

  void add(CandidateList& list, const std::string& edited, size_t changed, double cost, uint8_t subType) {
    int32_t syllables = 0;
    const double score = segmentEdited(in_, edited, changed, literal_, &work_, &syllables);
    if (!(score > kUnreached)) return;
    list.push_back(RecoveryCandidate{score - cost, edited, 1, syllables, subType});
  }

 private:
  const SearchInput& in_;
  const std::vector<SegmentState>& literal_;
  std::vector<SegmentState> work_;
};

void deletions(const SearchInput& in, EditScorer& scorer, CandidateList& out) {
  const std::string_view t = in.code;
  const size_t n = t.size();
  double first = t[0] == t[1] ? kDoubledDeletionCost : keysAdjacent(t[1], t[0]) ? kNeighbourDeletionCost : kDeletionCost;
  scorer.add(out, std::string(t.substr(1)), 0, first, VEXO_KEYREC_SUB_DELETION);
  for (size_t l = 0; l + 1 < n; ++l) {
    const char c = t[l + 1];
    const bool hasNext = l + 2 < n;
    double cost = kDeletionCost;
    if (c == t[l] || (hasNext && c == t[l + 2])) cost = kDoubledDeletionCost;
    else if (keysAdjacent(t[l], c) || (hasNext && keysAdjacent(t[l + 2], c))) cost = kNeighbourDeletionCost;
    std::string edited(t);
    edited.erase(l + 1, 1);
    scorer.add(out, edited, l + 1, cost, VEXO_KEYREC_SUB_DELETION);
  }
}

void keyErrors(const SearchInput& in, EditScorer& scorer, CandidateList& out) {
  const std::string_view t = in.code;
  const size_t n = t.size();
  const SyllableTrie& trie = in.trie();
  const KeyboardGeometry& keyboard = keyboardGeometry();
  std::string edited(t);
  for (size_t i = 0; i < n; ++i) {
    const int key = t[i] - 'a';
    for (int e = 0; e < keyboard.neighbourCount[key]; ++e) {
      const KeyNeighbour nb = keyboard.neighbours[key][e];
      if (in.alternative) {
        // The new letter must keep its two-letter code valid.
        const bool valid = i % 2 == 0 ? (i + 1 < n && trie.validPair(nb.letter, t[i + 1]))
                                      : trie.validPair(t[i - 1], nb.letter);
        if (!valid) continue;
      }
      edited[i] = nb.letter;
      scorer.add(out, edited, i, nb.cost, VEXO_KEYREC_SUB_SUBSTITUTION);
    }
    edited[i] = t[i];
    if (i + 1 < n && t[i] != t[i + 1]) {
      if (in.alternative) {
        const bool valid = i % 2 == 0 ? trie.validPair(t[i + 1], t[i])
                                      : (trie.validPair(t[i - 1], t[i + 1]) && i + 2 < n && trie.validPair(t[i], t[i + 2]));
        if (!valid) continue;
      }
      std::swap(edited[i], edited[i + 1]);
      scorer.add(out, edited, i, kTranspositionCost, VEXO_KEYREC_SUB_TRANSPOSITION);
      std::swap(edited[i], edited[i + 1]);
    }
  }
}

void insertions(const SearchInput& in, EditScorer& scorer, CandidateList& out) {
  const std::string_view t = in.code;
  const size_t n = t.size();
  const SyllableTrie& trie = in.trie();
  for (size_t p = 0; p <= n; ++p) {
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      if (in.alternative) {
        // Even p opens a pair with T[p], odd p closes the one T[p-1] opened;
        // so does the end, which is odd since n is. An even end has no pair.
        const bool valid = p % 2 == 0 ? (p == n || trie.validPair(letter, t[p])) : trie.validPair(t[p - 1], letter);
        if (!valid) continue;
      }
      std::string edited(t);
      edited.insert(edited.begin() + static_cast<std::ptrdiff_t>(p), letter);
      scorer.add(out, edited, p, kInsertionCost, VEXO_KEYREC_SUB_INSERTION);
    }
  }
}

}  // namespace

SingleEditLists singleEdits(const SearchInput& in, const std::vector<SegmentState>& literal) {
  SingleEditLists lists;
  EditScorer scorer(in, literal);
  const size_t n = in.code.size();
  if (!in.alternative) {
    if (n >= 2) deletions(in, scorer, lists.deletions);
    keyErrors(in, scorer, lists.keyErrors);
    insertions(in, scorer, lists.insertions);
  } else if (n % 2 == 1) {
    // Double pinyin codes come in pairs: an odd code lost or gained a key.
    if (n >= 3) deletions(in, scorer, lists.deletions);
    insertions(in, scorer, lists.insertions);
  } else {
    keyErrors(in, scorer, lists.keyErrors);
  }
  pruneCandidates(&lists.keyErrors, kKeepKeyErrors);
  pruneCandidates(&lists.deletions, kKeepDeletions);
  pruneCandidates(&lists.insertions, kKeepInsertions);
  return lists;
}

}  // namespace vexo::keyrec
