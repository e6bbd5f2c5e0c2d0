// The key-recovery context behind the opaque VexoKeyRecoveryContext handle:
// both mapped models, the syllable spellings and tries, and the proposal
// search's working memory.
//
// Threads: model data never changes after loading; the search scratch is
// written by every vexo_keyrec_propose, so one call per context at a time.
// Readers that do not search (the chooser) touch only the model members.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "keyrec/KeyRecoveryModels.h"
#include "keyrec/SyllableTrie.h"
#include "vexo_modelengine.h"

namespace vexo::keyrec {

inline constexpr int32_t kMaxArcs = 8;                 // arcs kept per lattice state
inline constexpr int32_t kStateSlots = 65536;          // state table slots
inline constexpr int32_t kMaxStates = 32768;           // states per search
inline constexpr int32_t kHypothesisReserve = 4096;    // initial pool capacity
inline constexpr int32_t kPositionSlots = 96;          // position lists (codes have at most 80 letters)
inline constexpr int32_t kFuzzyLayers = 3;             // edits used so far: 0, 1, 2

// One way into a lattice state.
struct SearchArc {
  uint32_t source;    // hypothesis index of the state the arc leaves
  float step;         // syllable-model score / 512 minus the arc's cost
  float total;        // source score plus step
  uint16_t syllable;
  uint8_t kind;       // 0 full syllable, 1 abbreviation
  uint8_t zero;
};

// One lattice state of a search.
struct SearchHypothesis {
  double score = kUnreached;  // best total over its arcs
  uint16_t previous = 0;      // syllable before `current`
  uint16_t current = 0;       // the syllable the state ends with
  uint8_t flags = 0;          // bit 0: an abbreviation on the way; bit 1: next step must be an initial
  uint8_t arcCount = 0;
  SearchArc arcs[kMaxArcs] = {};
};

// Reused between searches: reset by advancing `generation`, never by
// clearing (only a wrapped generation clears the stamps).
struct SearchScratch {
  std::vector<uint64_t> stateKeys;        // kStateSlots
  std::vector<int32_t> stateHypothesis;   // kStateSlots, -1 empty
  std::vector<uint32_t> stateStamps;      // kStateSlots; a slot is live when it equals generation
  uint32_t generation = 1;
  int32_t stateCount = 0;                 // states inserted in the current search
  std::vector<SearchHypothesis> pool;     // [0] the root
  std::array<std::vector<int32_t>, kPositionSlots> positions;  // hypothesis indexes per position
  std::array<std::array<std::vector<int32_t>, kFuzzyLayers>, kPositionSlots> layers;  // per position and edits used
};

}  // namespace vexo::keyrec

struct VexoKeyRecoveryContext {
  vexo::keyrec::MappedFile phoneticFile;
  // Indexed by syllable id; [0] the boundary syllable's empty spelling.
  std::vector<std::string> fullSpellings{std::string()};
  std::vector<std::string> alternativeSpellings{std::string()};
  vexo::keyrec::PhoneticModel phonetic;

  vexo::keyrec::MappedFile charactersFile;
  vexo::keyrec::CharacterModel characters;

  vexo::keyrec::SyllableTrie fullTrie;         // over fullSpellings
  vexo::keyrec::SyllableTrie alternativeTrie;  // over alternativeSpellings

  vexo::keyrec::SearchScratch scratch;

  // A teacher of the context's own with its code-point-to-token map; the
  // contexts vexo_keyrec_create makes never have one (the models service
  // scores with its own teacher), so these stay null and empty.
  VexoTeacherModel* teacher = nullptr;
  std::unordered_map<uint32_t, int32_t> tokenIds;

  const std::vector<std::string>& spellings(bool alternative) const {
    return alternative ? alternativeSpellings : fullSpellings;
  }
  const vexo::keyrec::SyllableTrie& trie(bool alternative) const { return alternative ? alternativeTrie : fullTrie; }
  const vexo::keyrec::FuzzyTable& fuzzy(bool alternative) const {
    return characters.fuzzy[alternative ? vexo::keyrec::kAlternativeLayout : vexo::keyrec::kFullLayout];
  }

  VexoKeyRecoveryContext();
  ~VexoKeyRecoveryContext();
  VexoKeyRecoveryContext(const VexoKeyRecoveryContext&) = delete;
  VexoKeyRecoveryContext& operator=(const VexoKeyRecoveryContext&) = delete;
};

namespace vexo::keyrec {

// Maps and validates both files and builds the tries; null on any failure
// (nothing left allocated or mapped). Never throws.
VexoKeyRecoveryContext* loadContext(const char* phoneticPath, const char* charactersPath);

}  // namespace vexo::keyrec
