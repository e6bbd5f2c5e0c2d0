// The stages of the proposal search behind vexo_keyrec_propose: literal
// segmentation, single edits, the two lattice searches (abbreviations and
// two-edit misspellings) and pruning. Each takes the context; the lattice
// searches write its scratch, so one search per context at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keyrec/KeyRecoveryContext.h"

namespace vexo::keyrec {

// One proposal in a working list.
struct RecoveryCandidate {
  double score;
  std::string code;
  int32_t edits;
  int32_t syllables;
  uint8_t subType;  // VEXO_KEYREC_SUB_*
};
using CandidateList = std::vector<RecoveryCandidate>;

// Best first: higher score; equal scores by code bytes ascending (a prefix
// first); NaN after every number. A strict weak order.
bool candidateBefore(const RecoveryCandidate& a, const RecoveryCandidate& b);

// Sorts stably with candidateBefore and keeps the first `keep` distinct codes.
void pruneCandidates(CandidateList* list, size_t keep);

// The best segmentation state at one position of a code.
struct SegmentState {
  double score = kUnreached;
  uint16_t previous = 0;
  uint16_t current = 0;
  int32_t syllables = 0;
};

// The search's view of one call: the context, the layout and the typed code.
struct SearchInput {
  VexoKeyRecoveryContext* context;
  bool alternative;
  std::string_view code;  // 1..80 letters 'a'..'z'

  const SyllableTrie& trie() const { return context->trie(alternative); }
  const std::vector<std::string>& spellings() const { return context->spellings(alternative); }
};

// Segments `code` best-first position by position; states gets code.size()
// + 1 entries. Returns the final score (end score included), or kUnreached.
double segmentLiteral(const SearchInput& in, std::string_view code, std::vector<SegmentState>* states);

// The final score of `edited` (which agrees with the literal code before
// `changed`), reusing the literal's states up to `changed`; *syllables gets
// its best segmentation's syllable count. kUnreached when nothing segments it.
double segmentEdited(const SearchInput& in, std::string_view edited, size_t changed,
                     const std::vector<SegmentState>& literal, std::vector<SegmentState>* work, int32_t* syllables);

// The three single-edit lists (key errors, deletions, insertions), pruned.
struct SingleEditLists {
  CandidateList keyErrors, deletions, insertions;
};
SingleEditLists singleEdits(const SearchInput& in, const std::vector<SegmentState>& literal);

// Abbreviation search. mode 0: full syllables and initials; 1: initials and
// one-letter syllables; 2: alternating full syllables and initials.
// `cost` is charged per abbreviated syllable. Unpruned, at most 8.
CandidateList abbreviationSearch(const SearchInput& in, double cost, int mode);

// Two-edit misspelling search over the layout's fuzzy table (codes of 4 to
// 72 letters; empty otherwise). At most 8.
CandidateList fuzzySearch(const SearchInput& in);

}  // namespace vexo::keyrec
