#include <algorithm>
#include <array>
#include <cstring>

#include "library/package/lzfse/LzfseFormat.h"
#include "library/package/lzfse/LzfseMatchFinder.h"
#include "library/package/lzfse/LzvnCodec.h"

namespace vexo::lzfse::lzvn {
namespace {

using namespace format;

// LZVN inputs are small (below the LZFSE threshold), so search hard.
// A 3-byte match pays only where the 2-byte small-distance opcode states it.
constexpr MatchFinderTuning kTuning{kLzvnMaxDistance, 64, 64, 256, kLzvnSmallDistanceLimit};

// The longest match an opcode carrying L literals can state itself; the
// larger field values of each row are taken by other opcodes.
constexpr std::array<std::uint32_t, 4> kMaxMatchWithLiterals = {10, 8, 6, 4};
constexpr std::uint32_t kMaxMediumMatch = 34;
constexpr std::uint32_t kMaxShortRun = 15;
constexpr std::uint32_t kMaxLongRun = 271;

// Appends to a fixed buffer and remembers whether it ever ran out.
class Output {
 public:
  explicit Output(std::span<std::uint8_t> dst) : dst_(dst) {}

  void byte(std::uint32_t b) {
    if (used_ < dst_.size()) {
      dst_[used_++] = static_cast<std::uint8_t>(b);
    } else {
      full_ = true;
    }
  }

  void bytes(const std::uint8_t* p, std::size_t n) {
    if (n > dst_.size() - used_) {
      full_ = true;
      return;
    }
    std::memcpy(dst_.data() + used_, p, n);
    used_ += n;
  }

  bool full() const { return full_; }
  std::size_t used() const { return used_; }

 private:
  std::span<std::uint8_t> dst_;
  std::size_t used_ = 0;
  bool full_ = false;
};

void putLiterals(Output& out, const std::uint8_t* p, std::uint32_t n) {
  while (n > 0 && !out.full()) {
    const std::uint32_t run = std::min(n, kMaxLongRun);
    if (run > kMaxShortRun) {
      out.byte(kLzvnLiteralOnly);
      out.byte(run - 16);
    } else {
      out.byte(kLzvnLiteralOnly | run);
    }
    out.bytes(p, run);
    p += run;
    n -= run;
  }
}

// The rest of a match at the distance just used.
void putMatchRuns(Output& out, std::uint32_t n) {
  while (n > 0 && !out.full()) {
    const std::uint32_t run = std::min(n, kMaxLongRun);
    if (run > kMaxShortRun) {
      out.byte(kLzvnMatchOnly);
      out.byte(run - 16);
    } else {
      out.byte(kLzvnMatchOnly | run);
    }
    n -= run;
  }
}

void putSequence(Output& out, const std::uint8_t* literals, const Sequence& s,
                 std::uint32_t& previousDistance) {
  if (s.matchLength == 0) {
    putLiterals(out, literals, s.literals);
    return;
  }
  // Up to three literals ride in the match opcode; longer runs go first.
  const std::uint32_t carried = s.literals & 3;
  putLiterals(out, literals, s.literals - carried);
  const std::uint8_t* carry = literals + (s.literals - carried);

  const std::uint32_t d = s.distance;
  std::uint32_t stated;  // match bytes the opcode itself states
  if (d == previousDistance && carried == 0) {
    stated = 0;
  } else if (d == previousDistance) {
    stated = std::min(s.matchLength, kMaxMatchWithLiterals[carried]);
    out.byte(carried << 6 | (stated - kLzvnMinMatch) << 3 | 0x6);
  } else if (d < kLzvnSmallDistanceLimit) {
    stated = std::min(s.matchLength, kMaxMatchWithLiterals[carried]);
    out.byte(carried << 6 | (stated - kLzvnMinMatch) << 3 | d >> 8);
    out.byte(d & 0xff);
  } else if (d < kLzvnMediumDistanceLimit) {
    stated = std::min(s.matchLength, kMaxMediumMatch);
    const std::uint32_t m = stated - kLzvnMinMatch;
    out.byte(kLzvnMediumDistance | carried << 3 | m >> 2);
    out.byte((d << 2 | (m & 0x3)) & 0xff);
    out.byte(d >> 6);
  } else {
    stated = std::min(s.matchLength, kMaxMatchWithLiterals[carried]);
    out.byte(carried << 6 | (stated - kLzvnMinMatch) << 3 | 0x7);
    out.byte(d & 0xff);
    out.byte(d >> 8);
  }
  out.bytes(carry, carried);
  previousDistance = d;
  putMatchRuns(out, s.matchLength - stated);
}

}  // namespace

std::size_t encode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  Output out(dst);
  MatchFinder finder(src, kTuning);
  std::uint32_t previousDistance = 0;
  std::size_t literalPos = 0;
  Sequence s;
  while (finder.next(s) && !out.full()) {
    putSequence(out, src.data() + literalPos, s, previousDistance);
    literalPos += std::size_t{s.literals} + s.matchLength;
  }
  out.byte(kLzvnEndOfStream);
  for (std::size_t i = 1; i < kLzvnEndOfStreamBytes; ++i) out.byte(0);
  return out.full() ? 0 : out.used();
}

}  // namespace vexo::lzfse::lzvn
