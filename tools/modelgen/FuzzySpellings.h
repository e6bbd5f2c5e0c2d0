// The misspelling tables of the key-recovery character model: for each
// syllable, the letter strings one slip away from its spelling in each
// layout, with what the slip costs.
#pragma once

#include <array>
#include <vector>

#include "KeyRecoveryWriter.h"

namespace vexo::modelgen {

// Full layout: a neighbouring key, a dropped, doubled or brushed extra
// letter, or two letters swapped; alternative layout (two-letter codes): a
// neighbouring key or the two keys swapped. Strings that spell a syllable
// themselves are left out (the trie finds those), and every target counts
// as one edit.
std::array<std::vector<CharacterData::FuzzyEntry>, 2> fuzzySpellings(const PhoneticData& phonetic);

}  // namespace vexo::modelgen
