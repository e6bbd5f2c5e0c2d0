// Which parts of a screen to read again after it changed: where its pixels
// changed, grown to the whole text lines there. Text recognition reads a
// strip cut out of a line differently from the whole line, so a region
// holds whole lines and no part of another, or it is not read on its own.
#pragma once

#include <vector>

#include "platform/GreyImage.h"
#include "platform/PixelRect.h"
#include "screenwords/PreparedFrame.h"

namespace vexo {

// Functions of the images alone; any thread (a PreparedFrame is not
// thread-safe: one call at a time per frame).
class LineRegions {
 public:
  // Frames are compared in tiles of this size.
  static constexpr int kTile = 16;
  // Rows without ink that end a text line above or below (fewer: an
  // underline, a spelling checker's squiggle, the dot of an i).
  static constexpr int kBlankRows = 3;
  // Blank pixels of the screen kept around a region, at most.
  static constexpr int kMargin = 3;

  // The bounding boxes of the changed pixels of `next` against `previous`
  // (both of the same size), one per group of changed tiles that touch,
  // also at a corner. Empty when nothing changed.
  static std::vector<PixelRect> changes(const GreyImage& previous, const GreyImage& next);

  // `areas` of `frame` grown to whole text lines, overlapping ones joined:
  // sideways along the ink of their rows across gaps narrower than a line
  // is high (the spaces between words) but not across a long vertical
  // stroke (a window's edge, a table's rule); up and down to the rows
  // without ink around the lines, not counting long strokes. Then up to
  // kMargin blank pixels around each. Disjoint apart from their margins.
  // A region that grows over more than a third of the frame becomes the
  // whole frame. The areas must lie in the frame.
  static std::vector<PixelRect> wholeLines(const std::vector<PixelRect>& areas, PreparedFrame& frame);
};

}  // namespace vexo
