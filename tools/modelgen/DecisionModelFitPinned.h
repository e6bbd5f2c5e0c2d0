// Values of the decision model fixed from outside the fit: the first tree's
// top splits and leaf range, and three linear weights (the base values and
// the tree step are the engine's own, in vexo_keyrec_tools.h). The fit must
// not move them, and the table text spells them in full so they can be found
// by their quoted digits.
#pragma once

#include <array>

namespace vexo::modelgen::pinned {

// The first tree's root splits on feature 56 and its left child on feature 21.
inline constexpr int kFirstRootFeature = 56;
inline constexpr float kFirstRootThreshold = 1.4224872589111328f;
inline constexpr int kFirstLeftFeature = 21;
inline constexpr float kFirstLeftThreshold = 0.5f;
// The first tree's leaves are stretched onto exactly this range.
inline constexpr float kFirstTreeLowestLeaf = -1.423053503036499f;
inline constexpr float kFirstTreeHighestLeaf = 2.377340316772461f;
// The range was applied in double; these floats are those very doubles.
static_assert(double{kFirstTreeLowestLeaf} == -1.423053503036499);
static_assert(double{kFirstTreeHighestLeaf} == 2.377340316772461);

// Linear weights of features 0 (best ranking score), 21 (same length as the
// current text) and 25 (list position of the best text).
inline constexpr float kWeightRankScore = 0.37901774048805237f;
inline constexpr float kWeightSameLength = -1.4669345617294312f;
inline constexpr float kWeightListPosition = -3.796922445297241f;

// Table values written with their full spelling.
inline constexpr std::array<float, 6> kSpelledInFull = {kFirstRootThreshold,  kFirstTreeLowestLeaf,
                                                       kFirstTreeHighestLeaf, kWeightRankScore,
                                                       kWeightSameLength,    kWeightListPosition};

}  // namespace vexo::modelgen::pinned
