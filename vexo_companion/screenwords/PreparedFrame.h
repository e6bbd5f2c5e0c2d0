// A screen image as text recognition sees it (darkTextOnLight), worked out
// tile by tile as parts of it are asked for: a frame in which one line
// changed needs only the tiles around that line.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/GreyImage.h"
#include "platform/PixelRect.h"

namespace vexo {

// Not thread-safe; holds a reference to the screen, which must outlive it.
class PreparedFrame {
 public:
  static constexpr int kTile = 64;
  // A prepared pixel darker than this is ink (text, a rule, a picture).
  static constexpr std::uint8_t kInkBelow = 160;

  explicit PreparedFrame(const GreyImage& screen);

  int width() const { return screen_.width; }
  int height() const { return screen_.height; }

  // The prepared pixel at (x, y), which must lie in the image: exactly what
  // darkTextOnLight gives for the whole screen there.
  std::uint8_t at(int x, int y);
  bool ink(int x, int y) { return at(x, y) < kInkBelow; }

  // The prepared pixels of `area`, which must lie in the image.
  GreyImage copy(const PixelRect& area);

 private:
  GreyImage& tileAt(int x, int y);

  const GreyImage& screen_;
  int columns_;
  std::vector<GreyImage> tiles_;  // empty until asked for
};

}  // namespace vexo
