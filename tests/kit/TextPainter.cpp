#include "kit/TextPainter.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <unistd.h>

#include <stdexcept>

#include "support/Text.h"

namespace vexo::test {
namespace {

constexpr const char* kFont = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

}  // namespace

struct TextPainter::FreeType {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
};

std::string TextPainter::unavailable() {
  if (::access(kFont, R_OK) != 0) return std::string(kFont) + " is missing (Debian package fonts-wqy-microhei)";
  return {};
}

TextPainter::TextPainter() : freeType_(new FreeType) {
  if (FT_Init_FreeType(&freeType_->library) != 0) {
    delete freeType_;
    throw std::runtime_error("cannot start FreeType");
  }
  if (FT_New_Face(freeType_->library, kFont, 0, &freeType_->face) != 0) {
    FT_Done_FreeType(freeType_->library);
    delete freeType_;
    throw std::runtime_error(std::string("cannot load ") + kFont);
  }
}

TextPainter::~TextPainter() {
  FT_Done_Face(freeType_->face);
  FT_Done_FreeType(freeType_->library);
  delete freeType_;
}

int TextPainter::lineHeight(int pixelSize) {
  FT_Set_Pixel_Sizes(freeType_->face, 0, static_cast<FT_UInt>(pixelSize));
  const FT_Size_Metrics& metrics = freeType_->face->size->metrics;
  return static_cast<int>((metrics.ascender - metrics.descender) >> 6);
}

int TextPainter::width(std::string_view text, int pixelSize) {
  FT_Set_Pixel_Sizes(freeType_->face, 0, static_cast<FT_UInt>(pixelSize));
  int pen = 0;
  for (std::size_t i = 0; i < text.size();) {
    const text::DecodedChar c = text::decodeUtf8(text.substr(i));
    i += c.length;
    if (FT_Load_Char(freeType_->face, c.scalar, FT_LOAD_DEFAULT) != 0) continue;
    pen += static_cast<int>(freeType_->face->glyph->advance.x >> 6);
  }
  return pen;
}

void TextPainter::draw(GreyImage& image, int x, int y, std::string_view text, int pixelSize, std::uint8_t ink) {
  FT_Face face = freeType_->face;
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixelSize));
  const int baseline = y + static_cast<int>(face->size->metrics.ascender >> 6);
  int pen = x;
  for (std::size_t i = 0; i < text.size();) {
    const text::DecodedChar c = text::decodeUtf8(text.substr(i));
    i += c.length;
    if (FT_Load_Char(face, c.scalar, FT_LOAD_RENDER) != 0) continue;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    for (unsigned row = 0; row < bitmap.rows; ++row) {
      const int py = baseline - face->glyph->bitmap_top + static_cast<int>(row);
      if (py < 0 || py >= image.height) continue;
      for (unsigned column = 0; column < bitmap.width; ++column) {
        const int px = pen + face->glyph->bitmap_left + static_cast<int>(column);
        if (px < 0 || px >= image.width) continue;
        const unsigned cover = bitmap.buffer[static_cast<int>(row) * bitmap.pitch + static_cast<int>(column)];
        std::uint8_t& pixel = image.row(py)[px];
        pixel = static_cast<std::uint8_t>((pixel * (255 - cover) + ink * cover + 127) / 255);
      }
    }
    pen += static_cast<int>(face->glyph->advance.x >> 6);
  }
}

GreyImage TextPainter::line(std::string_view text, int pixelSize, int padding, std::uint8_t background,
                            std::uint8_t ink) {
  GreyImage image(width(text, pixelSize) + 2 * padding, lineHeight(pixelSize) + 2 * padding, background);
  draw(image, padding, padding, text, pixelSize, ink);
  return image;
}

}  // namespace vexo::test
