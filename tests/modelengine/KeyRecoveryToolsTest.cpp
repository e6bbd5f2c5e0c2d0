// The tools' view of the engine: the keyboard neighbours the model generator
// reads must be the very ones the proposal search uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "keyrec/KeyboardGeometry.h"
#include "vexo_keyrec_tools.h"

namespace vexo::test {
namespace {

constexpr VexoKeyNeighbour kUnwritten = {'#', -1.0};

TEST(KeyRecoveryTools, KeyboardNeighboursAreTheSearchTables) {
  const keyrec::KeyboardGeometry& g = keyrec::keyboardGeometry();
  for (char key = 'a'; key <= 'z'; ++key) {
    SCOPED_TRACE(key);
    VexoKeyNeighbour out[VEXO_KEYBOARD_MAX_NEIGHBOURS + 1];
    std::fill(std::begin(out), std::end(out), kUnwritten);
    const int32_t count = vexo_keyboard_neighbours(key, out);
    const int i = key - 'a';
    ASSERT_EQ(count, g.neighbourCount[i]);
    ASSERT_GE(count, 1);
    for (int e = 0; e < count; ++e) {
      EXPECT_EQ(out[e].letter, g.neighbours[i][e].letter);
      EXPECT_EQ(out[e].cost, g.neighbours[i][e].cost);
    }
    for (int e = count; e <= VEXO_KEYBOARD_MAX_NEIGHBOURS; ++e) EXPECT_EQ(out[e].letter, kUnwritten.letter);
  }
}

TEST(KeyRecoveryTools, KeyboardNeighboursOfNoLetterKeyAreNone) {
  for (const char key : {'A', 'Z', '`', '{', '0', ' ', '\0', '\xe4'}) {
    SCOPED_TRACE(static_cast<int>(key));
    VexoKeyNeighbour out[VEXO_KEYBOARD_MAX_NEIGHBOURS];
    std::fill(std::begin(out), std::end(out), kUnwritten);
    EXPECT_EQ(vexo_keyboard_neighbours(key, out), 0);
    for (const VexoKeyNeighbour& n : out) EXPECT_EQ(n.letter, kUnwritten.letter);
  }
  EXPECT_EQ(vexo_keyboard_neighbours('a', nullptr), 0);
}

}  // namespace
}  // namespace vexo::test
