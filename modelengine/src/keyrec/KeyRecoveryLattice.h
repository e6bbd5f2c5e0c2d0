// The lattice both multi-step searches build in the context's scratch:
// states keyed by (position, last two syllables, flags or layer) in a fixed
// hash table with generation stamps, at most kMaxArcs arcs per state, and
// best-first path extraction.
#pragma once

#include <cstdint>

#include "keyrec/KeyRecoverySearch.h"

namespace vexo::keyrec {

inline constexpr uint8_t kAbbreviatedFlag = 1;  // some arc on the way was an abbreviation
inline constexpr uint8_t kInitialNextFlag = 2;  // alternating mode: the next step must be an initial
inline constexpr size_t kKeepPerPosition = 32;

class Lattice {
 public:
  // Resets the scratch for a search over the code's positions 0..n (n at
  // most kPositionSlots - 1): a pool holding only the root, empty lists, a
  // new generation. The root goes in positions[0], or layers[0][0] when
  // `layered`.
  Lattice(const SearchInput& in, bool layered);

  // Cuts `list` to the kKeepPerPosition best hypotheses, best first.
  void keepBest(std::vector<int32_t>* list);

  // Arc from hypothesis h into the state (e, syllable s, next flags); see
  // the .cpp for the key layouts. `layer` < 0: the abbreviation lattice.
  void addArc(int32_t h, size_t e, uint16_t s, uint8_t kind, double cost, uint8_t flags, int layer);

  // Paths from `finals` to the root, best total first; each complete path
  // not equal to `typed` and not produced before becomes a candidate.
  // edits < 0: the path's abbreviation count.
  CandidateList extract(const std::vector<int32_t>& finals, std::string_view typed, int32_t edits, uint8_t subType,
                        bool abbreviationRequired);

  const SearchHypothesis& hypothesis(int32_t h) const { return scratch_.pool[static_cast<size_t>(h)]; }
  std::vector<int32_t>& positionList(size_t i) { return scratch_.positions[i]; }
  std::vector<int32_t>& layerList(size_t i, int layer) { return scratch_.layers[i][static_cast<size_t>(layer)]; }

 private:
  int32_t findOrAdd(uint64_t key, const SearchHypothesis& fresh, std::vector<int32_t>* list);

  const SearchInput& in_;
  SearchScratch& scratch_;
};

}  // namespace vexo::keyrec
