// Best-first segmentation of a code into syllables, whole or from an edit.
#include <algorithm>
#include <cmath>

#include "keyrec/KeyRecoverySearch.h"

namespace vexo::keyrec {
namespace {

// Relaxes every syllable starting at k (ending after `after`) into states.
// Only the best state per position is kept, so later syllables see the
// language-model context of the best path so far.
void relaxFrom(const SearchInput& in, std::string_view code, size_t k, size_t after,
               std::vector<SegmentState>& states) {
  const SegmentState from = states[k];
  if (!(from.score > kUnreached)) return;
  const SyllableTrie& trie = in.trie();
  const PhoneticModel& model = in.context->phonetic;
  int32_t node = 0;
  for (size_t j = k; j < code.size(); ++j) {
    node = trie.child(node, code[j]);
    if (node == 0) break;
    if (j + 1 <= after) continue;
    for (int32_t s : trie.nodes[static_cast<size_t>(node)].syllables) {
      const double v = from.score + syllableScore(model, from.previous, from.current, static_cast<uint32_t>(s)) / kScoreUnit;
      SegmentState& to = states[j + 1];
      if (v > to.score) to = SegmentState{v, from.current, static_cast<uint16_t>(s), from.syllables + 1};
    }
  }
}

double finalScore(const SearchInput& in, const SegmentState& last) {
  if (!(last.score > kUnreached)) return kUnreached;
  return last.score + endScore(in.context->phonetic, last.previous, last.current) / kScoreUnit;
}

}  // namespace

double segmentLiteral(const SearchInput& in, std::string_view code, std::vector<SegmentState>* states) {
  states->assign(code.size() + 1, SegmentState{});
  (*states)[0] = SegmentState{0.0, 0, 0, 0};
  for (size_t k = 0; k < code.size(); ++k) relaxFrom(in, code, k, 0, *states);
  return finalScore(in, states->back());
}

double segmentEdited(const SearchInput& in, std::string_view edited, size_t changed,
                     const std::vector<SegmentState>& literal, std::vector<SegmentState>* work, int32_t* syllables) {
  // States up to `changed` cover unchanged letters only; a syllable ending
  // after it starts at most kMaxSpellingLetters - 1 letters before it.
  changed = std::min({changed, edited.size(), literal.size() - 1});
  work->assign(edited.size() + 1, SegmentState{});
  std::copy(literal.begin(), literal.begin() + static_cast<std::ptrdiff_t>(changed) + 1, work->begin());
  const size_t start = changed >= kMaxSpellingLetters - 1 ? changed - (kMaxSpellingLetters - 1) : 0;
  for (size_t k = start; k < edited.size(); ++k) relaxFrom(in, edited, k, changed, *work);
  *syllables = work->back().syllables;
  return finalScore(in, work->back());
}

}  // namespace vexo::keyrec
