// The screen as the recognizer sees it, worked out tile by tile: any part
// matches the whole screen prepared at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "kit/PgmFile.h"
#include "platform/ScreenTextImage.h"
#include "screenwords/PreparedFrame.h"
#include "kit/ScreenData.h"

namespace vexo {
namespace {

using test::kScreenData;

TEST(PreparedFrameTest, AnyPartIsWhatTheWholeScreenPreparedShows) {
  // Windows on a dark desktop, one of them in dark mode, across tiles.
  GreyImage screen(300, 200, 30);
  auto paste = [&](const GreyImage& image, int x, int y) {
    for (int row = 0; row < image.height; ++row) std::copy_n(image.row(row), image.width, screen.row(y + row) + x);
  };
  paste(test::readPgm(kScreenData / "chinese.pgm"), 50, 40);
  GreyImage dark = test::readPgm(kScreenData / "english.pgm");
  for (std::uint8_t& pixel : dark.pixels) pixel = static_cast<std::uint8_t>(255 - pixel);
  paste(dark, 150, 120);
  const GreyImage whole = darkTextOnLight(screen);
  PreparedFrame frame(screen);
  // Read in an order that crosses tile edges both ways.
  for (int y = screen.height - 1; y >= 0; y -= 7) {
    for (int x = 0; x < screen.width; x += 5) ASSERT_EQ(frame.at(x, y), whole.row(y)[x]) << x << "," << y;
  }
  const PixelRect parts[] = {{0, 0, 300, 200}, {60, 50, 100, 90}, {299, 199, 1, 1}, {63, 0, 2, 200}};
  for (const PixelRect& part : parts) {
    GreyImage expected(part.width, part.height);
    for (int y = 0; y < part.height; ++y) std::copy_n(whole.row(part.y + y) + part.x, part.width, expected.row(y));
    EXPECT_EQ(PreparedFrame(screen).copy(part), expected);
  }
}

}  // namespace
}  // namespace vexo
