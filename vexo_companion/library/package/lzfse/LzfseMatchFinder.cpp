#include "library/package/lzfse/LzfseMatchFinder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "library/package/lzfse/LzfseFormat.h"

namespace vexo::lzfse {
namespace {

// Positions this close to the end start no match: the hash reads 8 bytes.
constexpr std::uint32_t kTail = 8;
constexpr unsigned kMaxHashBits = 16;
constexpr unsigned kMinHashBits = 10;
constexpr unsigned kShortHashBits = 12;
// Without a match the scan speeds up, one byte more per step for every
// 128 bytes, up to 32: incompressible data then costs little time, and
// text, whose matches come often, is not affected.
constexpr unsigned kSkipShift = 7;
constexpr std::uint32_t kMaxSkip = 32;

std::uint64_t load64(const std::uint8_t* p) { return format::readLe64(p); }

}  // namespace

MatchFinder::MatchFinder(std::span<const std::uint8_t> src, const MatchFinderTuning& tuning)
    : src_(src.data()), size_(static_cast<std::uint32_t>(src.size())), tuning_(tuning) {
  const unsigned sizeBits = static_cast<unsigned>(std::bit_width(src.size()));
  const unsigned hashBits = std::clamp(sizeBits, kMinHashBits, kMaxHashBits);
  hashShift_ = 32 - hashBits;
  shortHashShift_ = 32 - kShortHashBits;
  const std::uint64_t window = std::bit_ceil(std::min<std::uint64_t>(
      std::uint64_t{tuning.maxDistance} + 1, std::max<std::size_t>(src.size(), 1)));
  windowMask_ = static_cast<std::uint32_t>(window - 1);
  head_.assign(std::size_t{1} << hashBits, -1);
  chain_.resize(window);
  if (tuning.shortMatchReach != 0) shortHead_.assign(std::size_t{1} << kShortHashBits, -1);
}

// Chains follow 4-byte prefixes; 3-byte matches come from a one-entry
// table per 3-byte prefix, since only near ones pay.
std::uint32_t MatchFinder::hashAt(std::uint32_t pos) const {
  return (static_cast<std::uint32_t>(load64(src_ + pos)) * 2654435761u) >> hashShift_;
}

std::uint32_t MatchFinder::shortHashAt(std::uint32_t pos) const {
  return ((static_cast<std::uint32_t>(load64(src_ + pos)) & 0xffffffu) * 2654435761u) >>
         shortHashShift_;
}

void MatchFinder::insert(std::uint32_t pos) {
  const std::uint32_t h = hashAt(pos);
  chain_[pos & windowMask_] = head_[h];
  head_[h] = static_cast<std::int32_t>(pos);
  if (!shortHead_.empty()) shortHead_[shortHashAt(pos)] = static_cast<std::int32_t>(pos);
}

std::uint32_t MatchFinder::matchLength(std::uint32_t a, std::uint32_t b,
                                       std::uint32_t limit) const {
  // a < b, so reading up to b + limit stays inside the input.
  std::uint32_t n = 0;
  while (n + 8 <= limit) {
    const std::uint64_t diff = load64(src_ + a + n) ^ load64(src_ + b + n);
    if (diff != 0) return n + static_cast<std::uint32_t>(std::countr_zero(diff)) / 8;
    n += 8;
  }
  while (n < limit && src_[a + n] == src_[b + n]) ++n;
  return n;
}

int MatchFinder::gain(const Match& m) const {
  // Roughly the bits a match saves: each byte spares a literal, the
  // distance costs its magnitude, and repeating the last one costs little.
  const int distanceCost =
      m.distance == lastDistance_ ? 1 : static_cast<int>(std::bit_width(m.distance));
  return 4 * static_cast<int>(m.length) - distanceCost;
}

MatchFinder::Match MatchFinder::search(std::uint32_t pos) {
  const std::uint32_t limit = size_ - pos;
  const std::uint32_t h = hashAt(pos);
  std::int32_t candidate = head_[h];
  chain_[pos & windowMask_] = candidate;
  head_[h] = static_cast<std::int32_t>(pos);
  std::int32_t shortCandidate = -1;
  if (!shortHead_.empty()) {
    std::int32_t& slot = shortHead_[shortHashAt(pos)];
    shortCandidate = slot;
    slot = static_cast<std::int32_t>(pos);
  }
  insertedTo_ = pos + 1;

  Match best;
  int bestGain = 0;
  const auto consider = [&](std::uint32_t length, std::uint32_t distance) {
    if (length < 3 || (length < 4 && distance >= tuning_.shortMatchReach)) return;
    const Match m{length, distance};
    const int g = gain(m);
    if (best.length == 0 || g > bestGain) {
      best = m;
      bestGain = g;
    }
  };
  // The previous distance first: cheap to store, so it may be short at any
  // distance.
  if (lastDistance_ != 0 && lastDistance_ <= pos) {
    const std::uint32_t length = matchLength(pos - lastDistance_, pos, limit);
    if (length >= 3) {
      best = {length, lastDistance_};
      bestGain = gain(best);
    }
  }
  for (unsigned depth = tuning_.chainDepth; candidate >= 0 && depth > 0; --depth) {
    const std::uint32_t c = static_cast<std::uint32_t>(candidate);
    const std::uint32_t distance = pos - c;
    if (distance > tuning_.maxDistance || best.length >= limit || best.length >= tuning_.niceLength)
      break;
    // Only a candidate that reaches past the best length can win (a nearer
    // one of equal length came earlier in the chain).
    const std::uint32_t probe = std::max(best.length, 3u);
    if (src_[c + probe] == src_[pos + probe]) consider(matchLength(c, pos, limit), distance);
    candidate = chain_[c & windowMask_];
  }
  if (best.length < 4 && shortCandidate >= 0 &&
      pos - static_cast<std::uint32_t>(shortCandidate) < tuning_.shortMatchReach) {
    const std::uint32_t c = static_cast<std::uint32_t>(shortCandidate);
    consider(matchLength(c, pos, limit), pos - c);
  }
  return best;
}

bool MatchFinder::next(Sequence& out) {
  if (finished_) return false;
  for (;;) {
    if (std::uint64_t{pos_} + kTail > size_) {
      finished_ = true;
      if (size_ == literalStart_) return false;
      out = {size_ - literalStart_, 0, 0};
      return true;
    }
    Match match = search(pos_);
    if (match.length == 0) {
      pos_ += std::min(1 + ((pos_ - literalStart_) >> kSkipShift), kMaxSkip);
      continue;
    }
    // Lazy evaluation: a better match starting one byte later is worth a
    // literal (repeated while it keeps paying).
    while (match.length < tuning_.goodLength && std::uint64_t{pos_} + 1 + kTail <= size_) {
      const Match later = search(pos_ + 1);
      if (later.length == 0 || gain(later) <= gain(match)) break;
      ++pos_;
      match = later;
    }
    out = {pos_ - literalStart_, match.length, match.distance};
    const std::uint32_t end = pos_ + match.length;
    const std::uint32_t lastInsert = size_ >= kTail ? size_ - kTail : 0;
    for (std::uint32_t p = std::max(insertedTo_, pos_ + 1); p < end && p <= lastInsert; ++p)
      insert(p);
    insertedTo_ = end;
    pos_ = end;
    literalStart_ = end;
    lastDistance_ = match.distance;
    return true;
  }
}

}  // namespace vexo::lzfse
