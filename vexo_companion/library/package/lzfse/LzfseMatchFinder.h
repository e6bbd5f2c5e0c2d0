// The LZ77 parse shared by the LZFSE and LZVN encoders: hash chains over a
// sliding window and lazy evaluation that weighs length against distance,
// yielding the input as a series of (literal run, match) sequences.
// Internal to the codec; one instance per encode call, not shared between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vexo::lzfse {

// `literals` bytes copied from the input, then `matchLength` bytes repeated
// from `distance` bytes back. The last sequence of an input may have no
// match (matchLength 0, distance 0).
struct Sequence {
  std::uint32_t literals = 0;
  std::uint32_t matchLength = 0;
  std::uint32_t distance = 0;
};

struct MatchFinderTuning {
  std::uint32_t maxDistance;      // the format's reach
  unsigned chainDepth;            // candidates examined per position
  std::uint32_t goodLength;       // a match this long is taken without looking one byte further
  std::uint32_t niceLength;       // a match this long ends the candidate search
  std::uint32_t shortMatchReach;  // 3-byte matches are sought only this near; 0: never
};

class MatchFinder {
 public:
  // `src` must outlive the finder and hold fewer than 2^31 bytes. Allocates
  // the hash and chain tables (std::bad_alloc), sized to the input and the
  // window.
  MatchFinder(std::span<const std::uint8_t> src, const MatchFinderTuning& tuning);

  // The next sequence; false once the whole input has been returned.
  // Matches are at least 3 bytes (4 unless nearer than shortMatchReach or at
  // the previous distance) and never reach before the input's start.
  bool next(Sequence& out);

 private:
  struct Match {
    std::uint32_t length = 0;
    std::uint32_t distance = 0;
  };

  // Inserts `pos` into the hash chains and returns the best match there
  // (length 0 when none).
  Match search(std::uint32_t pos);
  void insert(std::uint32_t pos);
  int gain(const Match& m) const;
  std::uint32_t hashAt(std::uint32_t pos) const;
  std::uint32_t shortHashAt(std::uint32_t pos) const;
  std::uint32_t matchLength(std::uint32_t a, std::uint32_t b, std::uint32_t limit) const;

  const std::uint8_t* src_;
  std::uint32_t size_;
  MatchFinderTuning tuning_;
  unsigned hashShift_;
  unsigned shortHashShift_;
  std::uint32_t windowMask_;
  std::vector<std::int32_t> head_;
  std::vector<std::int32_t> chain_;
  std::vector<std::int32_t> shortHead_;  // last position of each 3-byte prefix
  std::uint32_t pos_ = 0;                // next position to parse
  std::uint32_t literalStart_ = 0;       // first byte not yet returned
  std::uint32_t insertedTo_ = 0;         // positions below are in the chains
  std::uint32_t lastDistance_ = 0;
  bool finished_ = false;
};

}  // namespace vexo::lzfse
