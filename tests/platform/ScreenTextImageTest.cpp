// Turning screen images into dark text on a light ground for recognition.
#include "platform/ScreenTextImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "kit/PgmFile.h"
#include "kit/ScreenData.h"

namespace vexo {
namespace {

using test::kScreenData;

GreyImage inverted(GreyImage image) {
  for (auto& pixel : image.pixels) pixel = static_cast<std::uint8_t>(255 - pixel);
  return image;
}

void paste(GreyImage& canvas, const GreyImage& image, int x, int y) {
  for (int row = 0; row < image.height; ++row) std::copy_n(image.row(row), image.width, canvas.row(y + row) + x);
}

TEST(ScreenTextImageTest, DarkTextOnWhiteStaysAsItIs) {
  const GreyImage text = test::readPgm(kScreenData / "chinese.pgm");
  EXPECT_EQ(darkTextOnLight(text), text);
}

TEST(ScreenTextImageTest, LightTextOnDarkComesOutDarkOnLight) {
  for (const char* name : {"chinese.pgm", "english.pgm", "small.pgm"}) {
    const GreyImage text = test::readPgm(kScreenData / name);
    const GreyImage result = darkTextOnLight(inverted(text));
    std::size_t close = 0;
    for (std::size_t i = 0; i < text.pixels.size(); ++i) {
      if (std::abs(int{result.pixels[i]} - int{text.pixels[i]}) <= 8) ++close;
    }
    EXPECT_GE(close * 100, text.pixels.size() * 99) << name;
  }
}

TEST(ScreenTextImageTest, PlainAreasTurnWhite) {
  for (const std::uint8_t level : {0, 40, 128, 230, 255}) {
    EXPECT_EQ(darkTextOnLight(GreyImage(40, 30, level)), GreyImage(40, 30, 255)) << int{level};
  }
  EXPECT_EQ(darkTextOnLight(GreyImage()), GreyImage());
  EXPECT_EQ(darkTextOnLight(GreyImage(1, 1, 0)), GreyImage(1, 1, 255));
}

TEST(ScreenTextImageTest, ALightWindowOnADarkDesktopLeavesAtMostAHairline) {
  const GreyImage window = test::readPgm(kScreenData / "english.pgm");
  GreyImage desktop(400, 200, 20);
  paste(desktop, window, 100, 60);
  const GreyImage result = darkTextOnLight(desktop);
  for (int y = 0; y < result.height; ++y) {
    for (int x = 0; x < result.width; ++x) {
      const bool inside = x >= 100 && x < 100 + window.width && y >= 60 && y < 60 + window.height;
      const bool nearEdge = x >= 98 && x < 102 + window.width && y >= 58 && y < 62 + window.height;
      if (!inside && !nearEdge) {
        // White, or the desktop inverted beside the window: light either way.
        EXPECT_GE(result.row(y)[x], 255 - 20) << x << "," << y;
      }
    }
  }
  // The text inside is kept as it was.
  for (int y = 60 + 4; y < 60 + window.height - 4; ++y) {
    for (int x = 100 + 4; x < 100 + window.width - 4; ++x) {
      ASSERT_EQ(result.row(y)[x], window.row(y - 60)[x - 100]) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace vexo
