#include "platform/ScreenTextImage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexo {
namespace {

constexpr int kRadius = kTextImageRadius;
// Less spread than this between the darkest and lightest pixel of a
// neighbourhood is a plain area, not text.
constexpr int kMinimumContrast = 48;
// A neighbourhood is dark when its mean lies in the lowest 40% of its range:
// dense glyphs on a light ground stay light (ink rarely covers more than
// half), and a pixel just outside a light window on a dark desktop turns
// white, leaving at most a hairline at the edge.
constexpr int kDarkPercent = 40;

// The minimum or maximum over a window of kRadius on each side, along rows
// (`step` 1) or columns (`step` width); monotonic queue, linear time.
void slidingExtreme(const std::uint8_t* in, std::uint8_t* out, int width, int height, bool rows, bool maximum) {
  const int length = rows ? width : height;
  const int lines = rows ? height : width;
  const std::size_t step = rows ? 1 : static_cast<std::size_t>(width);
  std::vector<int> queue(static_cast<std::size_t>(length));
  for (int line = 0; line < lines; ++line) {
    const std::size_t base = rows ? static_cast<std::size_t>(line) * static_cast<std::size_t>(width)
                                  : static_cast<std::size_t>(line);
    auto at = [&](int i) { return in[base + static_cast<std::size_t>(i) * step]; };
    int head = 0, tail = 0, next = 0;
    for (int i = 0; i < length; ++i) {
      for (const int last = std::min(length - 1, i + kRadius); next <= last; ++next) {
        const std::uint8_t value = at(next);
        while (tail > head && (maximum ? at(queue[static_cast<std::size_t>(tail - 1)]) <= value
                                       : at(queue[static_cast<std::size_t>(tail - 1)]) >= value)) {
          --tail;
        }
        queue[static_cast<std::size_t>(tail++)] = next;
      }
      while (queue[static_cast<std::size_t>(head)] < i - kRadius) ++head;
      out[base + static_cast<std::size_t>(i) * step] = at(queue[static_cast<std::size_t>(head)]);
    }
  }
}

std::vector<std::uint8_t> extreme(const GreyImage& image, bool maximum) {
  std::vector<std::uint8_t> across(image.pixels.size()), both(image.pixels.size());
  slidingExtreme(image.pixels.data(), across.data(), image.width, image.height, true, maximum);
  slidingExtreme(across.data(), both.data(), image.width, image.height, false, maximum);
  return both;
}

// Each pixel's row sum over the window, clipped at the image's edges.
std::vector<std::uint16_t> rowSums(const GreyImage& image) {
  const int width = image.width;
  std::vector<std::uint16_t> sums(image.pixels.size());
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* in = image.row(y);
    std::uint16_t* out = sums.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    unsigned sum = 0;
    for (int x = 0; x < std::min(width, kRadius); ++x) sum += in[x];
    for (int x = 0; x < width; ++x) {
      if (x + kRadius < width) sum += in[x + kRadius];
      if (x - kRadius - 1 >= 0) sum -= in[x - kRadius - 1];
      out[x] = static_cast<std::uint16_t>(sum);
    }
  }
  return sums;
}

}  // namespace

GreyImage darkTextOnLight(const GreyImage& screen) {
  const int width = screen.width, height = screen.height;
  GreyImage out(width, height);
  if (screen.pixels.empty()) return out;
  const std::vector<std::uint8_t> lowest = extreme(screen, false);
  const std::vector<std::uint8_t> highest = extreme(screen, true);
  const std::vector<std::uint16_t> across = rowSums(screen);
  auto rowOf = [&](int y) { return across.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width); };
  std::vector<unsigned> columns(static_cast<std::size_t>(width), 0);  // window sums, sliding down
  std::vector<unsigned> widths(static_cast<std::size_t>(width));
  for (int x = 0; x < width; ++x) {
    widths[static_cast<std::size_t>(x)] =
        static_cast<unsigned>(std::min(width - 1, x + kRadius) - std::max(0, x - kRadius) + 1);
  }
  for (int y = 0; y < std::min(height, kRadius); ++y) {
    for (int x = 0; x < width; ++x) columns[static_cast<std::size_t>(x)] += rowOf(y)[x];
  }
  for (int y = 0; y < height; ++y) {
    if (y + kRadius < height) {
      for (int x = 0; x < width; ++x) columns[static_cast<std::size_t>(x)] += rowOf(y + kRadius)[x];
    }
    if (y - kRadius - 1 >= 0) {
      for (int x = 0; x < width; ++x) columns[static_cast<std::size_t>(x)] -= rowOf(y - kRadius - 1)[x];
    }
    const auto rows = static_cast<unsigned>(std::min(height - 1, y + kRadius) - std::max(0, y - kRadius) + 1);
    const std::size_t base = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    const std::uint8_t* in = screen.row(y);
    std::uint8_t* result = out.row(y);
    for (int x = 0; x < width; ++x) {
      const std::size_t i = base + static_cast<std::size_t>(x);
      const unsigned low = lowest[i], high = highest[i];
      if (high - low < kMinimumContrast) continue;  // stays white
      // The mean lies below low + 40% of the range (without dividing).
      const std::uint64_t scaledSum = std::uint64_t{columns[static_cast<std::size_t>(x)]} * 100;
      const std::uint64_t cut =
          std::uint64_t{low * 100 + (high - low) * kDarkPercent} * (rows * widths[static_cast<std::size_t>(x)]);
      result[x] = scaledSum < cut ? static_cast<std::uint8_t>(255 - in[x]) : in[x];
    }
  }
  return out;
}

}  // namespace vexo
