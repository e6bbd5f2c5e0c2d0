// What is left of a window when others lie on top of it.
#include "platform/PixelRect.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vexo {
namespace {

using Pixels = std::set<std::pair<int, int>>;

Pixels pixelsOf(const PixelRect& rect) {
  Pixels pixels;
  for (int y = rect.y; y < rect.y + rect.height; ++y) {
    for (int x = rect.x; x < rect.x + rect.width; ++x) pixels.insert({x, y});
  }
  return pixels;
}

TEST(PixelRectTest, UncoveredPartsAreExactlyThePixelsNoCoverHides) {
  struct Case {
    std::string name;
    PixelRect area;
    std::vector<PixelRect> covers;
  };
  const Case cases[] = {
      {"no cover", {2, 3, 5, 4}, {}},
      {"cover elsewhere", {0, 0, 4, 4}, {{10, 10, 3, 3}}},
      {"cover touching the edge", {0, 0, 4, 4}, {{4, 0, 3, 4}}},
      {"hole in the middle", {0, 0, 10, 10}, {{3, 3, 4, 4}}},
      {"left half", {0, 0, 10, 10}, {{-5, -5, 10, 20}}},
      {"whole", {1, 1, 4, 4}, {{0, 0, 10, 10}}},
      {"two overlapping covers", {0, 0, 12, 8}, {{2, 1, 5, 5}, {4, 3, 6, 6}}},
      {"a stack", {0, 0, 9, 9}, {{0, 0, 3, 9}, {3, 0, 3, 3}, {6, 6, 3, 3}, {4, 4, 1, 1}}},
      {"empty cover", {0, 0, 3, 3}, {{1, 1, 0, 5}}},
      {"empty area", {0, 0, 0, 3}, {{0, 0, 1, 1}}},
  };
  for (const Case& c : cases) {
    Pixels expected = pixelsOf(c.area);
    for (const PixelRect& cover : c.covers) {
      for (const auto& pixel : pixelsOf(cover)) expected.erase(pixel);
    }
    Pixels found;
    std::size_t total = 0;
    for (const PixelRect& part : uncoveredParts(c.area, c.covers)) {
      EXPECT_FALSE(part.empty()) << c.name;
      const Pixels pixels = pixelsOf(part);
      total += pixels.size();
      found.insert(pixels.begin(), pixels.end());
    }
    EXPECT_EQ(found, expected) << c.name;
    EXPECT_EQ(total, found.size()) << c.name << ": parts overlap";
  }
}

TEST(PixelRectTest, IntersectionIsEmptyWithoutCommonPixels) {
  EXPECT_EQ((PixelRect{0, 0, 4, 4}.intersection({2, 1, 4, 4})), (PixelRect{2, 1, 2, 3}));
  EXPECT_TRUE((PixelRect{0, 0, 4, 4}.intersection({4, 0, 4, 4})).empty());
  EXPECT_TRUE((PixelRect{0, 0, 4, 4}.intersection({-3, -3, 2, 2})).empty());
}

}  // namespace
}  // namespace vexo
