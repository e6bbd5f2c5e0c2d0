// Rotary positions as both rotary Transformers use them: per-position tables
// of cos and sin for the 32 pairs of a 64-value head, and the turn of one
// head. Each format keeps its own angle expression: the two round
// differently in double precision, and each format's tables stay as they
// have always been.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vexo::modelengine {

constexpr int kRotaryPairs = 32;  // value i of a head pairs with value i + 32

// Fills row p, pair i of both tables with cos and sin of angle(p, i) (a
// double), each rounded to single precision.
template <size_t Positions, typename Angle>
void fillRotaryTables(float (&cosTable)[Positions][kRotaryPairs], float (&sinTable)[Positions][kRotaryPairs],
                      Angle angle) {
  for (size_t p = 0; p < Positions; ++p)
    for (int i = 0; i < kRotaryPairs; ++i) {
      const double a = angle(static_cast<int>(p), i);
      cosTable[p][i] = static_cast<float>(std::cos(a));
      sinTable[p][i] = static_cast<float>(std::sin(a));
    }
}

// Turns each pair (head[i], head[i + 32]) of one 64-value head by the
// angles of one position's table rows.
inline void rotateHead(float* head, const float* cosRow, const float* sinRow) {
  for (int i = 0; i < kRotaryPairs; ++i) {
    const float a = head[i], b = head[i + kRotaryPairs];
    const float c = cosRow[i], s = sinRow[i];
    head[i] = a * c - b * s;
    head[i + kRotaryPairs] = a * s + b * c;
  }
}

// Turns every query head and key head of a fused query/key/value row (the
// `heads` query heads, then from `dim` on the `kvHeads` key heads; values
// are not turned) by one position's table rows.
inline void rotateFusedRow(float* row, int32_t heads, int32_t kvHeads, int32_t dim, const float* cosRow,
                           const float* sinRow) {
  for (int32_t h = 0; h < heads; ++h) rotateHead(row + h * 2 * kRotaryPairs, cosRow, sinRow);
  for (int32_t g = 0; g < kvHeads; ++g) rotateHead(row + dim + g * 2 * kRotaryPairs, cosRow, sinRow);
}

}  // namespace vexo::modelengine
