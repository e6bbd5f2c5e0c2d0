// The typing errors the models are measured and fitted on
// (tools/evaluate): each kind makes exactly its own edit, with a key that
// lies next to the right one, or leaves a code it cannot change alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "EvaluationHarness.h"
#include "vexo_keyrec_tools.h"

namespace vexo {
namespace {

using evaluate::kTypoKinds;
using evaluate::mistype;

bool neighbours(char a, char b) {
  VexoKeyNeighbour list[VEXO_KEYBOARD_MAX_NEIGHBOURS];
  const int32_t n = vexo_keyboard_neighbours(a, list);
  return std::any_of(list, list + std::max(n, 0), [&](const VexoKeyNeighbour& k) { return k.letter == b; });
}

// The places whose key `longer` has more than `shorter`.
std::vector<size_t> insertedAt(const std::string& longer, const std::string& shorter) {
  std::vector<size_t> places;
  if (longer.size() != shorter.size() + 1) return places;
  for (size_t at = 0; at < longer.size(); ++at)
    if (longer.substr(0, at) + longer.substr(at + 1) == shorter) places.push_back(at);
  return places;
}

TEST(TypingErrorsTest, EachKindMakesItsOwnEdit) {
  ASSERT_STREQ(kTypoKinds[0], "neighbour");
  ASSERT_STREQ(kTypoKinds[1], "extra");
  ASSERT_STREQ(kTypoKinds[2], "missing");
  ASSERT_STREQ(kTypoKinds[3], "swap");
  std::mt19937 rng(7);
  for (const std::string keys : {"nihao", "zhongguo", "shijue", "djji", "vuui"}) {
    for (int trial = 0; trial < 40; ++trial) {
      SCOPED_TRACE(keys);
      const std::string neighbour = mistype(keys, 0, rng);
      ASSERT_EQ(neighbour.size(), keys.size());
      size_t differing = 0;
      for (size_t i = 0; i < keys.size(); ++i) {
        if (neighbour[i] == keys[i]) continue;
        ++differing;
        EXPECT_TRUE(neighbours(keys[i], neighbour[i])) << neighbour;
      }
      EXPECT_EQ(differing, 1u) << neighbour;

      // An extra key goes after the key it lies next to.
      const std::string extra = mistype(keys, 1, rng);
      const std::vector<size_t> places = insertedAt(extra, keys);
      EXPECT_TRUE(std::any_of(places.begin(), places.end(),
                              [&](size_t at) { return at > 0 && neighbours(extra[at - 1], extra[at]); }))
          << extra;

      const std::string missing = mistype(keys, 2, rng);
      EXPECT_FALSE(insertedAt(keys, missing).empty()) << missing;

      const std::string swapped = mistype(keys, 3, rng);
      ASSERT_EQ(swapped.size(), keys.size());
      std::vector<size_t> moved;
      for (size_t i = 0; i < keys.size(); ++i)
        if (swapped[i] != keys[i]) moved.push_back(i);
      if (!moved.empty()) {
        ASSERT_EQ(moved.size(), 2u) << swapped;
        EXPECT_EQ(moved[1], moved[0] + 1) << swapped;
        EXPECT_EQ(swapped[moved[0]], keys[moved[1]]) << swapped;
        EXPECT_EQ(swapped[moved[1]], keys[moved[0]]) << swapped;
      }
    }
  }
}

// What no kind can change: a missing key in a code of three keys or fewer
// (too little would be left to read), a swap of two equal keys.
TEST(TypingErrorsTest, CodesAKindCannotChangeStayAsTyped) {
  struct Case {
    std::string keys;
    int kind;
  } cases[] = {{"ai", 2}, {"ang", 2}, {"aa", 3}, {"", 0}, {"", 1}};
  std::mt19937 rng(11);
  for (const Case& c : cases)
    for (int trial = 0; trial < 20; ++trial) EXPECT_EQ(mistype(c.keys, c.kind, rng), c.keys) << c.keys << " " << c.kind;
}

}  // namespace
}  // namespace vexo
