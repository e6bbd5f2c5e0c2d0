#include "kit/PgmFile.h"

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vexo::test {
namespace {

// The next header number, skipping white space and "#" comments.
int headerNumber(const std::string& data, std::size_t& at) {
  while (at < data.size()) {
    if (data[at] == '#') {
      while (at < data.size() && data[at] != '\n') ++at;
    } else if (std::isspace(static_cast<unsigned char>(data[at]))) {
      ++at;
    } else {
      break;
    }
  }
  int value = 0;
  const std::size_t start = at;
  while (at < data.size() && std::isdigit(static_cast<unsigned char>(data[at])) && value < 1'000'000) {
    value = value * 10 + (data[at++] - '0');
  }
  if (at == start) throw std::runtime_error("not a binary PGM");
  return value;
}

}  // namespace

GreyImage readPgm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 2 || data[0] != 'P' || data[1] != '5') throw std::runtime_error(file.string() + " is not a binary PGM");
  std::size_t at = 2;
  const int width = headerNumber(data, at);
  const int height = headerNumber(data, at);
  const int maximum = headerNumber(data, at);
  ++at;  // the single white space before the pixels
  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (maximum != 255 || width <= 0 || height <= 0 || data.size() < at + size) {
    throw std::runtime_error(file.string() + " is not an 8-bit PGM");
  }
  GreyImage image(width, height);
  image.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                      data.begin() + static_cast<std::ptrdiff_t>(at + size));
  return image;
}

}  // namespace vexo::test
