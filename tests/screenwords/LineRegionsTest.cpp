// Where a changed screen is read again: changed pixels found by tiles, and
// grown to the whole lines of text around them, on screens drawn with
// FreeType.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/PgmFile.h"
#include "kit/TextPainter.h"
#include "platform/ScreenTextImage.h"
#include "screenwords/LineRegions.h"
#include "screenwords/PreparedFrame.h"
#include "kit/ScreenData.h"

namespace vexo {

void PrintTo(const PixelRect& rect, std::ostream* os) {
  *os << "{" << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height << "}";
}

namespace {

using test::kScreenData;
constexpr int kLineTextSize = 16;
constexpr int kLeft = 100, kTop = 100, kPitch = 26;

bool contains(const PixelRect& outer, const PixelRect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

bool overlaps(const PixelRect& a, const PixelRect& b) { return !a.intersection(b).empty(); }

// The box of the dark pixels of `image` within `area`.
PixelRect inkIn(const GreyImage& image, const PixelRect& area) {
  int left = area.x + area.width, top = area.y + area.height, right = area.x, bottom = area.y;
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) {
      if (image.row(y)[x] >= PreparedFrame::kInkBelow) continue;
      left = std::min(left, x);
      right = std::max(right, x + 1);
      top = std::min(top, y);
      bottom = std::max(bottom, y + 1);
    }
  }
  return right > left ? PixelRect{left, top, right - left, bottom - top} : PixelRect{};
}

class LineRegionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = test::TextPainter::unavailable(); !why.empty()) GTEST_SKIP() << why;
    painter_.emplace();
  }

  // A white window on a black desktop with `lines` of text, one per row.
  GreyImage window(const std::vector<std::string>& lines) {
    GreyImage screen(800, 400, 0);
    for (int y = kTop - 20; y < kTop + kPitch * 6; ++y) std::fill_n(screen.row(y) + kLeft - 20, 600, std::uint8_t{255});
    for (std::size_t i = 0; i < lines.size(); ++i) {
      painter_->draw(screen, kLeft, kTop + static_cast<int>(i) * kPitch, lines[i], kLineTextSize);
    }
    return screen;
  }

  // The ink of line `i` of window().
  static PixelRect lineInk(const GreyImage& screen, int i) {
    return inkIn(screen, {kLeft - 10, kTop + i * kPitch, 560, kPitch});
  }

  std::vector<PixelRect> grown(const GreyImage& screen, const std::vector<PixelRect>& areas) {
    PreparedFrame frame(screen);
    return LineRegions::wholeLines(areas, frame);
  }

  std::optional<test::TextPainter> painter_;
};

TEST_F(LineRegionsTest, ChangesAreTheBoxesOfChangedPixelsByTouchingTiles) {
  const GreyImage before(200, 100, 255);
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> pixels;  // changed
    std::vector<PixelRect> changes;
  };
  const Case cases[] = {
      {"nothing", {}, {}},
      {"one pixel", {{37, 50}}, {{37, 50, 1, 1}}},
      {"two far apart", {{5, 5}, {150, 80}}, {{5, 5, 1, 1}, {150, 80, 1, 1}}},
      // Tiles (1,1) and (2,2) touch at a corner.
      {"tiles touching at a corner", {{31, 31}, {32, 32}}, {{31, 31, 2, 2}}},
      {"one tile apart", {{15, 5}, {48, 5}}, {{15, 5, 1, 1}, {48, 5, 1, 1}}},
      {"the last partial tile", {{199, 99}}, {{199, 99, 1, 1}}},
  };
  for (const Case& c : cases) {
    GreyImage after = before;
    for (const auto& [x, y] : c.pixels) after.row(y)[x] = 0;
    std::vector<PixelRect> changes = LineRegions::changes(before, after);
    auto byPlace = [](const PixelRect& a, const PixelRect& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); };
    std::sort(changes.begin(), changes.end(), byPlace);
    EXPECT_EQ(changes, c.changes) << c.name;
  }
}

TEST_F(LineRegionsTest, AChangeGrowsToItsWholeLineAndNoOther) {
  const GreyImage screen = window(
      {"输入法会根据上下文调整候选顺序", "Hello World, the quick brown fox jumps", "用 Git 提交代码之前先运行测试"});
  for (int line = 0; line < 3; ++line) {
    const PixelRect ink = lineInk(screen, line);
    const PixelRect firstWord = inkIn(screen, {ink.x, ink.y, 30, ink.height});
    struct Seed {
      const char* name;
      PixelRect area;
    };
    const Seed seeds[] = {
        {"a dot in the middle", {ink.x + ink.width / 2, ink.y + ink.height / 2, 1, 1}},
        {"the first glyph", {ink.x, ink.y, 8, ink.height}},
        {"a caret after the line", {ink.x + ink.width + 2, ink.y - 1, 2, ink.height + 2}},
        // A spelling checker's underline.
        {"a squiggle under the first word", {ink.x, firstWord.y + firstWord.height + 2, 30, 2}},
    };
    for (const Seed& seed : seeds) {
      SCOPED_TRACE(std::string(seed.name) + " of line " + std::to_string(line));
      const std::vector<PixelRect> regions = grown(screen, {seed.area});
      ASSERT_EQ(regions.size(), 1u);
      EXPECT_TRUE(contains(regions[0], ink))
          << ::testing::PrintToString(regions[0]) << " misses " << ::testing::PrintToString(ink);
      for (int other = 0; other < 3; ++other) {
        if (other == line) continue;
        EXPECT_FALSE(overlaps(regions[0], lineInk(screen, other))) << "reaches line " << other;
      }
    }
  }
}

TEST_F(LineRegionsTest, LinesStopAtWideGapsAndAtWindowEdges) {
  GreyImage screen = window({"Hello World"});
  const PixelRect hello = lineInk(screen, 0);
  // Another column of text far to the right.
  painter_->draw(screen, kLeft + 400, kTop, "Far away", kLineTextSize);
  const PixelRect far = inkIn(screen, {kLeft + 390, kTop, 200, kPitch});
  // A window's edge close to the left of the text, taller than any line.
  for (int y = kTop - 60; y < kTop + 100; ++y) screen.row(y)[kLeft - 6] = 90;
  const std::vector<PixelRect> regions = grown(screen, {{hello.x + 3, hello.y + 3, 2, 2}});
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_TRUE(contains(regions[0], hello));
  EXPECT_FALSE(overlaps(regions[0], far));
  EXPECT_GT(regions[0].x, kLeft - 6) << "took in the window's edge";
  EXPECT_LT(regions[0].height, kPitch) << "followed the window's edge up or down";
}

TEST_F(LineRegionsTest, RegionsThatMeetBecomeOneAndKeepABlankMargin) {
  const GreyImage screen = window({"The quick brown fox jumps over the lazy dog", "屏幕上的文字"});
  const PixelRect line = lineInk(screen, 0);
  // Two words of one line changed.
  const std::vector<PixelRect> regions =
      grown(screen, {{line.x + 2, line.y + 2, 4, 4}, {line.x + line.width - 6, line.y + 2, 4, 4}});
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_TRUE(contains(regions[0], line));
  // A margin of blank screen around the ink, at most kMargin wide.
  EXPECT_GT(regions[0].y, line.y - LineRegions::kMargin - 1);
  EXPECT_LT(regions[0].y, line.y);
  EXPECT_EQ(regions[0].x, line.x - LineRegions::kMargin);
  EXPECT_EQ(inkIn(screen, regions[0]), line);
}

TEST_F(LineRegionsTest, ARegionGrowingOverAThirdOfTheScreenIsTheWholeScreen) {
  // A picture of fine detail over half the screen: ink everywhere, in short
  // strokes.
  GreyImage screen(400, 300, 255);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 300; ++x) screen.row(y)[x] = ((x / 3 + y / 3) % 2 == 0) ? 0 : 255;
  }
  EXPECT_EQ(grown(screen, {{100, 100, 2, 2}, {390, 290, 2, 2}}), (std::vector<PixelRect>{{0, 0, 400, 300}}));
}

TEST_F(LineRegionsTest, AChangeWhereNothingIsLeftStaysAsItIs) {
  const GreyImage screen = window({"Hello"});
  // Where a second line was removed: blank now.
  const PixelRect gone{kLeft, kTop + kPitch + 4, 120, 16};
  const std::vector<PixelRect> regions = grown(screen, {gone});
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_TRUE(contains(regions[0], gone));
  EXPECT_LE(regions[0].height, gone.height + 2 * LineRegions::kMargin);
}

}  // namespace
}  // namespace vexo
