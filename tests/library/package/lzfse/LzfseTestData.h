// Inputs for the LZFSE codec tests: real Rime text, incompressible bytes,
// runs, and repeats at chosen distances. Generated at test time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "library/package/lzfse/Lzfse.h"

namespace vexo::test::lzfse {

using Bytes = std::vector<std::uint8_t>;

// Debian's Rime dictionaries (rime-data-luna-pinyin and friends), in name
// order, repeated to `size` bytes: the text the library package carries.
inline Bytes rimeText(std::size_t size) {
  static const Bytes corpus = [] {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/rime-data")) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".dict.yaml")) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    Bytes all;
    // One read per file: byte-wise iterators take seconds in the
    // unoptimised checking build, and every test process builds the corpus.
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::size_t at = all.size();
      all.resize(at + std::filesystem::file_size(file));
      in.read(reinterpret_cast<char*>(all.data() + at), static_cast<std::streamsize>(all.size() - at));
      all.resize(at + static_cast<std::size_t>(in.gcount()));
    }
    return all;
  }();
  Bytes out;
  if (corpus.empty()) {
    ADD_FAILURE() << "no *.dict.yaml in /usr/share/rime-data (scripts/install-deps installs them)";
    return out;
  }
  out.reserve(size);
  while (out.size() < size) {
    out.insert(
        out.end(), corpus.begin(),
        corpus.begin() + static_cast<std::ptrdiff_t>(std::min(corpus.size(), size - out.size())));
  }
  return out;
}

inline Bytes randomBytes(std::size_t size, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Sixteen letters drawn at random: compressible (4 bits a byte) but without
// repeats of its own, so that any long match is one the input planted.
inline Bytes lettersBytes(std::size_t size, std::uint32_t seed = 1) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>('a' + rng() % 16);
  return out;
}

// `block` followed by filler and `block` again `distance` bytes after its
// first start, cut or extended to `size` with more letters.
inline Bytes repeatAt(std::size_t size, std::size_t blockSize, std::size_t distance,
                      std::uint32_t seed = 1) {
  Bytes out = lettersBytes(std::max(size, distance + blockSize), seed);
  std::copy_n(out.begin(), blockSize, out.begin() + static_cast<std::ptrdiff_t>(distance));
  out.resize(size);
  return out;
}

// encode() into a buffer of the documented sufficient size.
inline Bytes encode(std::span<const std::uint8_t> src) {
  Bytes out(src.size() + src.size() / 16 + 64);
  out.resize(vexo::lzfse::encode(out, src));
  return out;
}

}  // namespace vexo::test::lzfse
