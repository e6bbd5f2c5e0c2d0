#include "screenwords/LineRegions.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexo {
namespace {

// Strokes of glyphs are shorter than these: a longer run of ink along a
// row is a rule, an underline or an edge; along a column the same, unless
// the region's own lines are taller.
constexpr int kLongAcross = 160;
constexpr int kLongDown = 32;

int right(const PixelRect& r) { return r.x + r.width; }
int bottom(const PixelRect& r) { return r.y + r.height; }

// The smallest rectangle holding both (neither empty).
PixelRect enclosing(const PixelRect& a, const PixelRect& b) {
  const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  return {left, top, std::max(right(a), right(b)) - left, std::max(bottom(a), bottom(b)) - top};
}

// Grows one region in a prepared frame.
class Grower {
 public:
  explicit Grower(PreparedFrame& frame) : frame_(frame) {}

  // The whole frame once the region covers more than a third of it: that
  // much is read whole anyway, and growing it further costs for nothing.
  PixelRect grow(PixelRect region) {
    const std::int64_t most = std::int64_t{frame_.width()} * frame_.height() / 3;
    for (;;) {
      const PixelRect before = region;
      growSideways(region);
      growUpAndDown(region);
      if (std::int64_t{region.width} * region.height > most) return {0, 0, frame_.width(), frame_.height()};
      if (region == before) return region;
    }
  }

  // Up to kMargin rows and columns without any ink on each side.
  PixelRect withMargin(PixelRect region) {
    for (int step = 0; step < LineRegions::kMargin; ++step) {
      if (region.y > 0 && !anyInkInRow(region.y - 1, region.x, right(region))) {
        --region.y;
        ++region.height;
      }
      if (bottom(region) < frame_.height() && !anyInkInRow(bottom(region), region.x, right(region))) {
        ++region.height;
      }
      if (region.x > 0 && !anyInkInColumn(region.x - 1, region.y, bottom(region))) {
        --region.x;
        ++region.width;
      }
      if (right(region) < frame_.width() && !anyInkInColumn(right(region), region.y, bottom(region))) {
        ++region.width;
      }
    }
    return region;
  }

 private:
  // The length of the run of ink through (x, y), counted up to `cap`.
  int runDown(int x, int y, int cap) {
    int length = 1;
    for (int i = y - 1; i >= 0 && length < cap && frame_.ink(x, i); --i) ++length;
    for (int i = y + 1; i < frame_.height() && length < cap && frame_.ink(x, i); ++i) ++length;
    return length;
  }
  int runAcross(int x, int y, int cap) {
    int length = 1;
    for (int i = x - 1; i >= 0 && length < cap && frame_.ink(i, y); --i) ++length;
    for (int i = x + 1; i < frame_.width() && length < cap && frame_.ink(i, y); ++i) ++length;
    return length;
  }

  static int longDown(const PixelRect& region) { return std::max(kLongDown, region.height + 8); }

  // Ink of a glyph at (x, y): not part of a long stroke.
  bool glyphInk(int x, int y, const PixelRect& region) {
    return frame_.ink(x, y) && runAcross(x, y, kLongAcross) < kLongAcross &&
           runDown(x, y, longDown(region)) < longDown(region);
  }

  bool anyInkInRow(int y, int from, int to) {
    for (int x = from; x < to; ++x) {
      if (frame_.ink(x, y)) return true;
    }
    return false;
  }
  bool anyInkInColumn(int x, int from, int to) {
    for (int y = from; y < to; ++y) {
      if (frame_.ink(x, y)) return true;
    }
    return false;
  }

  enum class Column { blank, glyphs, wall };
  Column column(int x, const PixelRect& region) {
    bool glyphs = false;
    const int cap = longDown(region);
    for (int y = region.y; y < bottom(region); ++y) {
      if (!frame_.ink(x, y)) continue;
      if (runDown(x, y, cap) >= cap) return Column::wall;
      if (!glyphs && runAcross(x, y, kLongAcross) < kLongAcross) glyphs = true;
    }
    return glyphs ? Column::glyphs : Column::blank;
  }

  void growSideways(PixelRect& region) {
    // The spaces between words are narrower than a line is high.
    const int gap = std::clamp(region.height, 8, 32);
    for (int x = region.x - 1, blank = 0; x >= 0 && blank < gap; --x) {
      const Column seen = column(x, region);
      if (seen == Column::wall) break;
      if (seen == Column::blank) {
        ++blank;
        continue;
      }
      region.width += region.x - x;
      region.x = x;
      blank = 0;
    }
    for (int x = right(region), blank = 0; x < frame_.width() && blank < gap; ++x) {
      const Column seen = column(x, region);
      if (seen == Column::wall) break;
      if (seen == Column::blank) {
        ++blank;
        continue;
      }
      region.width = x + 1 - region.x;
      blank = 0;
    }
  }

  bool glyphRow(int y, const PixelRect& region) {
    for (int x = region.x; x < right(region); ++x) {
      if (glyphInk(x, y, region)) return true;
    }
    return false;
  }

  void growUpAndDown(PixelRect& region) {
    for (int y = region.y - 1, blank = 0; y >= 0 && blank < LineRegions::kBlankRows; --y) {
      if (!glyphRow(y, region)) {
        ++blank;
        continue;
      }
      region.height += region.y - y;
      region.y = y;
      blank = 0;
    }
    for (int y = bottom(region), blank = 0; y < frame_.height() && blank < LineRegions::kBlankRows; ++y) {
      if (!glyphRow(y, region)) {
        ++blank;
        continue;
      }
      region.height = y + 1 - region.y;
      blank = 0;
    }
  }

  PreparedFrame& frame_;
};

// The bounding box of the changed pixels of one tile.
PixelRect changedIn(const GreyImage& previous, const GreyImage& next, int column, int row) {
  const PixelRect tile =
      PixelRect{column * LineRegions::kTile, row * LineRegions::kTile, LineRegions::kTile, LineRegions::kTile}
          .intersection({0, 0, next.width, next.height});
  int left = right(tile), top = bottom(tile), rightEdge = tile.x, bottomEdge = tile.y;
  for (int y = tile.y; y < bottom(tile); ++y) {
    const std::uint8_t* a = previous.row(y);
    const std::uint8_t* b = next.row(y);
    for (int x = tile.x; x < right(tile); ++x) {
      if (a[x] == b[x]) continue;
      left = std::min(left, x);
      rightEdge = std::max(rightEdge, x + 1);
      top = std::min(top, y);
      bottomEdge = std::max(bottomEdge, y + 1);
    }
  }
  return {left, top, rightEdge - left, bottomEdge - top};
}

}  // namespace

std::vector<PixelRect> LineRegions::changes(const GreyImage& previous, const GreyImage& next) {
  const int columns = (next.width + kTile - 1) / kTile;
  const int rows = (next.height + kTile - 1) / kTile;
  std::vector<bool> changed(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), false);
  auto at = [&](int column, int row) {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(column);
  };
  for (int y = 0; y < next.height; ++y) {
    const std::uint8_t* a = previous.row(y);
    const std::uint8_t* b = next.row(y);
    if (std::memcmp(a, b, static_cast<std::size_t>(next.width)) == 0) continue;
    for (int column = 0; column < columns; ++column) {
      const int x = column * kTile;
      const auto length = static_cast<std::size_t>(std::min(kTile, next.width - x));
      if (!changed[at(column, y / kTile)] && std::memcmp(a + x, b + x, length) != 0)
        changed[at(column, y / kTile)] = true;
    }
  }
  // Groups of touching changed tiles, each as the box of its changed pixels.
  std::vector<PixelRect> areas;
  std::vector<bool> seen(changed.size(), false);
  std::vector<std::pair<int, int>> pending;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      if (!changed[at(column, row)] || seen[at(column, row)]) continue;
      PixelRect box;
      seen[at(column, row)] = true;
      pending.assign(1, {column, row});
      while (!pending.empty()) {
        const auto [c, r] = pending.back();
        pending.pop_back();
        const PixelRect part = changedIn(previous, next, c, r);
        box = box.empty() ? part : enclosing(box, part);
        for (int dr = -1; dr <= 1; ++dr) {
          for (int dc = -1; dc <= 1; ++dc) {
            const int nc = c + dc, nr = r + dr;
            if (nc < 0 || nr < 0 || nc >= columns || nr >= rows) continue;
            if (!changed[at(nc, nr)] || seen[at(nc, nr)]) continue;
            seen[at(nc, nr)] = true;
            pending.emplace_back(nc, nr);
          }
        }
      }
      areas.push_back(box);
    }
  }
  return areas;
}

std::vector<PixelRect> LineRegions::wholeLines(const std::vector<PixelRect>& areas, PreparedFrame& frame) {
  Grower grower(frame);
  std::vector<PixelRect> regions;
  for (const PixelRect& area : areas) {
    if (!area.empty()) regions.push_back(grower.grow(area));
  }
  // Regions that grew into each other become one, grown again.
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < regions.size() && !joined; ++i) {
      for (std::size_t j = i + 1; j < regions.size() && !joined; ++j) {
        if (regions[i].intersection(regions[j]).empty()) continue;
        regions[i] = grower.grow(enclosing(regions[i], regions[j]));
        regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(j));
        joined = true;
      }
    }
  }
  for (PixelRect& region : regions) region = grower.withMargin(region);
  return regions;
}

}  // namespace vexo
