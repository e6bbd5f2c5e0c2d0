// Byte copies for the decoders: literal runs and LZ77 matches, whose source
// may overlap the destination (a match shorter than its distance repeats
// the last `distance` bytes). Internal to the codec; callers check bounds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexo::lzfse {

// Writes exactly `length` bytes at dst, copying from dst - distance
// (distance >= 1, the source already written).
inline void copyMatch(std::uint8_t* dst, std::size_t distance, std::size_t length) {
  const std::uint8_t* src = dst - distance;
  if (distance >= length) {
    std::memcpy(dst, src, length);
    return;
  }
  // Overlap: lay down one period, then double the repeated run each step.
  std::memcpy(dst, src, distance);
  std::size_t done = distance;
  while (done < length) {
    // dst[0, done) is whole periods, so appending a prefix of it continues
    // the pattern.
    const std::size_t n = std::min(done, length - done);
    std::memcpy(dst + done, dst, n);
    done += n;
  }
}

// Load whole, then store: the two ranges may overlap (the bytes past a
// short match's end are don't-care), which a plain memcpy may not.
inline void copy8(std::uint8_t* dst, const std::uint8_t* src) {
  std::uint8_t chunk[8];
  std::memcpy(chunk, src, sizeof chunk);
  std::memcpy(dst, chunk, sizeof chunk);
}

// The hot-path copies below may write up to 8 bytes past dst + length; the
// caller guarantees 16 bytes of room there. They move 8-byte words: matches
// often start a few bytes behind the write position, and a load that falls
// inside one earlier store is forwarded, where a wider one straddling two
// stores would stall.

// The first word is copied unconditionally: most matches are short.
inline void copyMatchWide(std::uint8_t* dst, std::size_t distance, std::size_t length) {
  const std::uint8_t* src = dst - distance;
  if (distance >= 8 || distance >= length) {
    // No byte of the match is read after being written here; past `length`
    // the words may carry stale bytes, which later writes replace.
    copy8(dst, src);
    for (std::size_t i = 8; i < length; i += 8) copy8(dst + i, src + i);
  } else {
    for (std::size_t i = 0; i < length; ++i) dst[i] = src[i];
  }
}

// `src` has 8 readable bytes past its end.
inline void copyLiteralsWide(std::uint8_t* dst, const std::uint8_t* src, std::size_t length) {
  copy8(dst, src);
  for (std::size_t i = 8; i < length; i += 8) copy8(dst + i, src + i);
}

}  // namespace vexo::lzfse
