// The QWERTY letter keys' positions and their neighbours, fixed at compile
// time (read-only, so any thread may read them).
#pragma once

#include <cstdint>

#include "vexo_keyrec_tools.h"

namespace vexo::keyrec {

// One neighbour of a key: the letter 'a'..'z' and the cost of typing it by
// mistake for the key (0.0 close, 0.35 farther). The public record, so the
// model generator sees the very same values.
using KeyNeighbour = VexoKeyNeighbour;

inline constexpr int kMaxKeyNeighbours = VEXO_KEYBOARD_MAX_NEIGHBOURS;
// Two different keys are neighbours up to this squared distance (quarter-key units).
inline constexpr int kNeighbourSquaredDistance = 26;
// Below this squared distance a neighbour costs 0.0, else 0.35.
inline constexpr int kCloseSquaredDistance = 18;

struct KeyboardGeometry {
  int8_t x[26];  // quarter-key units, x to the right
  int8_t y[26];  // y downward: rows at 0, 4, 8
  KeyNeighbour neighbours[26][kMaxKeyNeighbours];  // alphabetical
  uint8_t neighbourCount[26];
  uint8_t adjacent[26][26];  // [i][j] = 1 when letter j neighbours letter i
};

const KeyboardGeometry& keyboardGeometry();

// Squared distance between two letter keys ('a'..'z'); 0 for anything else.
int32_t keySquaredDistance(char a, char b);

// Whether two letters ('a'..'z') are different neighbouring keys.
bool keysAdjacent(char a, char b);

}  // namespace vexo::keyrec
