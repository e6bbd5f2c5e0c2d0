// An 8-bit grey image: what screen capture produces and text recognition
// reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexo {

// Rows top to bottom, `width` bytes each without padding; 0 is black, 255
// white. A default image is empty (0 x 0).
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  GreyImage() = default;
  // A `width` x `height` image filled with `value`.
  GreyImage(int width, int height, std::uint8_t value = 255)
      : width(width), height(height),
        pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), value) {}

  std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width); }
  const std::uint8_t* row(int y) const {
    return pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  }

  friend bool operator==(const GreyImage&, const GreyImage&) = default;
};

}  // namespace vexo
