#include "screenwords/PreparedFrame.h"

#include <algorithm>
#include <cstddef>

#include "platform/ScreenTextImage.h"

namespace vexo {

PreparedFrame::PreparedFrame(const GreyImage& screen) : screen_(screen), columns_((screen.width + kTile - 1) / kTile) {
  const int rows = (screen.height + kTile - 1) / kTile;
  tiles_.resize(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(std::max(rows, 0)));
}

GreyImage& PreparedFrame::tileAt(int x, int y) {
  const int column = x / kTile, row = y / kTile;
  GreyImage& tile =
      tiles_[static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(column)];
  if (!tile.pixels.empty()) return tile;
  const PixelRect inner =
      PixelRect{column * kTile, row * kTile, kTile, kTile}.intersection({0, 0, screen_.width, screen_.height});
  const PixelRect around = PixelRect{inner.x - kTextImageRadius, inner.y - kTextImageRadius,
                                     inner.width + 2 * kTextImageRadius, inner.height + 2 * kTextImageRadius}
                               .intersection({0, 0, screen_.width, screen_.height});
  GreyImage part(around.width, around.height);
  for (int y = 0; y < around.height; ++y) {
    std::copy_n(screen_.row(around.y + y) + around.x, around.width, part.row(y));
  }
  const GreyImage prepared = darkTextOnLight(part);
  tile = GreyImage(inner.width, inner.height);
  for (int y = 0; y < inner.height; ++y) {
    std::copy_n(prepared.row(inner.y - around.y + y) + (inner.x - around.x), inner.width, tile.row(y));
  }
  return tile;
}

std::uint8_t PreparedFrame::at(int x, int y) { return tileAt(x, y).row(y % kTile)[x % kTile]; }

GreyImage PreparedFrame::copy(const PixelRect& area) {
  GreyImage out(area.width, area.height);
  for (int y = area.y; y < area.y + area.height; ++y) {
    // Tile by tile along the row.
    for (int x = area.x; x < area.x + area.width;) {
      const int end = std::min(area.x + area.width, (x / kTile + 1) * kTile);
      const GreyImage& tile = tileAt(x, y);
      std::copy(tile.row(y % kTile) + x % kTile, tile.row(y % kTile) + x % kTile + (end - x),
                out.row(y - area.y) + (x - area.x));
      x = end;
    }
  }
  return out;
}

}  // namespace vexo
