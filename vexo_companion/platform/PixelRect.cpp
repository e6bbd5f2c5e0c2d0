#include "platform/PixelRect.h"

#include <algorithm>

namespace vexo {

PixelRect PixelRect::intersection(const PixelRect& other) const {
  const int left = std::max(x, other.x);
  const int top = std::max(y, other.y);
  const int right = std::min(x + width, other.x + other.width);
  const int bottom = std::min(y + height, other.y + other.height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

std::vector<PixelRect> uncoveredParts(const PixelRect& area, const std::vector<PixelRect>& covers) {
  std::vector<PixelRect> parts;
  if (!area.empty()) parts.push_back(area);
  for (const PixelRect& cover : covers) {
    if (cover.empty()) continue;
    std::vector<PixelRect> left;
    for (const PixelRect& part : parts) {
      const PixelRect common = part.intersection(cover);
      if (common.empty()) {
        left.push_back(part);
        continue;
      }
      // Full-width bands above and below the cover, then the pieces to its
      // left and right within its rows.
      const PixelRect pieces[] = {
          {part.x, part.y, part.width, common.y - part.y},
          {part.x, common.y + common.height, part.width, part.y + part.height - common.y - common.height},
          {part.x, common.y, common.x - part.x, common.height},
          {common.x + common.width, common.y, part.x + part.width - common.x - common.width, common.height},
      };
      for (const PixelRect& piece : pieces) {
        if (!piece.empty()) left.push_back(piece);
      }
    }
    parts = std::move(left);
  }
  return parts;
}

}  // namespace vexo
