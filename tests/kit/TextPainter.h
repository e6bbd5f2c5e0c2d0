// Lines of text drawn as a screen shows them: grey anti-aliased glyphs of
// WenQuanYi Micro Hei (Debian's fonts-wqy-microhei), through FreeType, so
// that tests and benchmarks can put any text on a screen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/GreyImage.h"

namespace vexo::test {

// Not thread-safe.
class TextPainter {
 public:
  // Throws std::runtime_error when FreeType or the font cannot be loaded.
  TextPainter();
  ~TextPainter();
  TextPainter(const TextPainter&) = delete;
  TextPainter& operator=(const TextPainter&) = delete;

  // Whether the font is installed (else the reason).
  static std::string unavailable();

  // The width in pixels of `text` (UTF-8) at `pixelSize`.
  int width(std::string_view text, int pixelSize);
  // The height of a line at `pixelSize`: ascent and descent.
  int lineHeight(int pixelSize);

  // Draws `text` into `image` with the top of its line at (x, y), blending
  // `ink` over what is there; glyphs outside the image are cut. A character
  // the font lacks is left out.
  void draw(GreyImage& image, int x, int y, std::string_view text, int pixelSize, std::uint8_t ink = 0);

  // `text` alone on `background`, with `padding` pixels around it.
  GreyImage line(std::string_view text, int pixelSize, int padding = 4, std::uint8_t background = 255,
                 std::uint8_t ink = 0);

 private:
  struct FreeType;
  FreeType* freeType_;
};

}  // namespace vexo::test
