// Rectangles of screen pixels, and what is left of one when others cover
// parts of it.
#pragma once

#include <vector>

namespace vexo {

// Half-open: covers x <= px < x + width, y <= py < y + height. A rectangle
// with no positive width or height is empty.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  // The common part, empty when there is none.
  PixelRect intersection(const PixelRect& other) const;

  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// The parts of `area` that none of `covers` overlaps, as disjoint
// rectangles (empty ones left out). Their number grows at most by three per
// cover.
std::vector<PixelRect> uncoveredParts(const PixelRect& area, const std::vector<PixelRect>& covers);

}  // namespace vexo
