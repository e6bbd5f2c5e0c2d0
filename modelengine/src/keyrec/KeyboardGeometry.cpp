// The keyboard tables, computed by the compiler from the key positions.
#include "keyrec/KeyboardGeometry.h"

namespace vexo::keyrec {
namespace {

// Quarter-key units; each row is shifted right of the one above it.
constexpr int8_t kX[26] = {1,  19, 11, 9,  8,  13, 17, 21, 28, 25, 29, 33, 27,
                           23, 32, 36, 0,  12, 5,  16, 24, 15, 4,  7,  20, 3};
constexpr int8_t kY[26] = {4, 8, 8, 4, 0, 4, 4, 4, 0, 4, 4, 4, 8, 8, 0, 0, 0, 0, 4, 0, 0, 8, 0, 8, 0, 8};

constexpr int squared(int i, int j) {
  const int dx = kX[i] - kX[j], dy = kY[i] - kY[j];
  return dx * dx + dy * dy;
}

constexpr KeyboardGeometry buildGeometry() {
  KeyboardGeometry g{};
  for (int i = 0; i < 26; ++i) {
    g.x[i] = kX[i];
    g.y[i] = kY[i];
  }
  for (int i = 0; i < 26; ++i) {
    for (int j = 0; j < 26; ++j) {
      const int d = squared(i, j);
      if (i == j || d > kNeighbourSquaredDistance) continue;
      g.adjacent[i][j] = 1;
      g.neighbours[i][g.neighbourCount[i]++] =
          KeyNeighbour{static_cast<char>('a' + j), d < kCloseSquaredDistance ? 0.0 : 0.35};
    }
  }
  return g;
}

constexpr KeyboardGeometry kGeometry = buildGeometry();

constexpr bool fits() {
  for (int i = 0; i < 26; ++i) {
    int count = 0;
    for (int j = 0; j < 26; ++j) count += (i != j && squared(i, j) <= kNeighbourSquaredDistance);
    if (count > kMaxKeyNeighbours) return false;
  }
  return true;
}
static_assert(fits(), "a key has more neighbours than the table holds");

bool isLetter(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

const KeyboardGeometry& keyboardGeometry() { return kGeometry; }

int32_t keySquaredDistance(char a, char b) {
  if (!isLetter(a) || !isLetter(b)) return 0;
  return squared(a - 'a', b - 'a');
}

bool keysAdjacent(char a, char b) {
  return isLetter(a) && isLetter(b) && kGeometry.adjacent[a - 'a'][b - 'a'] != 0;
}

}  // namespace vexo::keyrec

extern "C" int32_t vexo_keyboard_neighbours(char key, VexoKeyNeighbour* neighbours) {
  if (neighbours == nullptr || key < 'a' || key > 'z') return 0;
  const auto& g = vexo::keyrec::keyboardGeometry();
  const int i = key - 'a';
  for (int e = 0; e < g.neighbourCount[i]; ++e) neighbours[e] = g.neighbours[i][e];
  return g.neighbourCount[i];
}
