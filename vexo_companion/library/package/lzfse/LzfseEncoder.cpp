#include <algorithm>
#include <vector>

#include "library/package/lzfse/Lzfse.h"
#include "library/package/lzfse/LzfseBlock.h"
#include "library/package/lzfse/LzfseFormat.h"
#include "library/package/lzfse/LzfseMatchFinder.h"
#include "library/package/lzfse/LzvnCodec.h"

namespace vexo::lzfse {
namespace {

using namespace format;

// Search effort of the LZFSE path, measured on Rime dictionaries: one
// chain candidate (beside the last distance and a near 3-byte match) and a
// second look one byte later only below 8 bytes keep the encoder as fast as
// the reference encoder of the format on one core, at a 2% smaller size;
// two candidates and lazy matching up to 16 bytes bought another 1% for a
// quarter more time. 3-byte matches matter for CJK text (one character),
// but only near ones pay for their distance.
constexpr MatchFinderTuning kFseTuning{kMaxDValue, 1, 8, 32, 4096};

// The match finder indexes positions with 32-bit integers; larger inputs
// are parsed in independent pieces (matches never cross a piece boundary).
constexpr std::size_t kMaxPieceBytes = std::size_t{1} << 30;

void writeRawBlock(StreamWriter& out, std::span<const std::uint8_t> src) {
  out.writeWord(kMagicRaw);
  out.writeWord(static_cast<std::uint32_t>(src.size()));
  out.write(src.data(), src.size());
}

void writeSmall(StreamWriter& out, std::span<const std::uint8_t> src) {
  // An LZVN block pays when its payload beats the bytes themselves by more
  // than its larger header.
  std::vector<std::uint8_t> payload(src.size() + src.size() / 8 + 64);
  const std::size_t payloadBytes = lzvn::encode(payload, src);
  if (payloadBytes != 0 &&
      payloadBytes + sizeof(LzvnBlockHeader) < src.size() + sizeof(RawBlockHeader)) {
    out.writeWord(kMagicLzvn);
    out.writeWord(static_cast<std::uint32_t>(src.size()));
    out.writeWord(static_cast<std::uint32_t>(payloadBytes));
    out.write(payload.data(), payloadBytes);
  } else {
    writeRawBlock(out, src);
  }
}

void writeLarge(StreamWriter& out, std::span<const std::uint8_t> src) {
  FseBlockWriter blocks(out);
  for (std::size_t start = 0; start < src.size() && !out.failed(); start += kMaxPieceBytes) {
    const std::span<const std::uint8_t> piece =
        src.subspan(start, std::min(kMaxPieceBytes, src.size() - start));
    MatchFinder finder(piece, kFseTuning);
    const std::uint8_t* source = piece.data();
    Sequence s;
    while (!out.failed() && finder.next(s)) {
      blocks.add(source, s);
      source += std::size_t{s.literals} + s.matchLength;
    }
  }
  blocks.finish();
}

}  // namespace

std::size_t encode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  StreamWriter out(dst);
  if (!src.empty()) {
    if (src.size() < kLzvnThreshold) {
      writeSmall(out, src);
    } else {
      writeLarge(out, src);
    }
  }
  out.writeWord(kMagicEndOfStream);
  return out.failed() ? 0 : out.used();
}

}  // namespace vexo::lzfse
