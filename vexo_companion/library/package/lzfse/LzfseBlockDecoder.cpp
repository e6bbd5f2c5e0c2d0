#include <cstring>

#include "library/package/lzfse/LzfseBlock.h"
#include "library/package/lzfse/LzfseCopy.h"

namespace vexo::lzfse {
namespace {

using namespace format;

// The header fields of either block version.
struct BlockFields {
  std::size_t headerBytes = 0;
  std::uint32_t rawBytes = 0;
  std::uint32_t literalCount = 0;
  std::uint32_t matchCount = 0;
  std::uint32_t literalPayloadBytes = 0;
  std::uint32_t lmdPayloadBytes = 0;
  std::int32_t literalBits = 0;
  std::int32_t lmdBits = 0;
  std::uint32_t literalStates[4] = {};
  std::uint32_t lState = 0;
  std::uint32_t mState = 0;
  std::uint32_t dState = 0;
  std::uint16_t freqs[kAllSymbols] = {};  // L, M, D, then literal tables
};

constexpr std::size_t kLFreqAt = 0;
constexpr std::size_t kMFreqAt = kLFreqAt + kLSymbols;
constexpr std::size_t kDFreqAt = kMFreqAt + kMSymbols;
constexpr std::size_t kLiteralFreqAt = kDFreqAt + kDSymbols;

std::optional<BlockFields> parseV1(std::span<const std::uint8_t> in) {
  using H = LzfseV1BlockHeader;
  if (in.size() < sizeof(H)) return std::nullopt;
  const std::uint8_t* p = in.data();
  BlockFields f;
  f.headerBytes = sizeof(H);
  f.rawBytes = readLe32(p + offsetof(H, rawBytes));
  f.literalCount = readLe32(p + offsetof(H, literalCount));
  f.matchCount = readLe32(p + offsetof(H, matchCount));
  f.literalPayloadBytes = readLe32(p + offsetof(H, literalPayloadBytes));
  f.lmdPayloadBytes = readLe32(p + offsetof(H, lmdPayloadBytes));
  f.literalBits = static_cast<std::int32_t>(readLe32(p + offsetof(H, literalBits)));
  f.lmdBits = static_cast<std::int32_t>(readLe32(p + offsetof(H, lmdBits)));
  for (std::size_t i = 0; i < 4; ++i) {
    f.literalStates[i] = readLe16(p + offsetof(H, literalStates) + 2 * i);
  }
  f.lState = readLe16(p + offsetof(H, lState));
  f.mState = readLe16(p + offsetof(H, mState));
  f.dState = readLe16(p + offsetof(H, dState));
  // The four tables lie back to back in the record, in the same order.
  for (std::size_t i = 0; i < kAllSymbols; ++i)
    f.freqs[i] = readLe16(p + offsetof(H, lFreq) + 2 * i);
  return f;
}

std::optional<BlockFields> parseV2(std::span<const std::uint8_t> in) {
  using H = LzfseV2BlockHeader;
  if (in.size() < sizeof(H)) return std::nullopt;
  const std::uint8_t* p = in.data();
  const std::uint64_t words[3] = {readLe64(p + offsetof(H, packed)),
                                  readLe64(p + offsetof(H, packed) + 8),
                                  readLe64(p + offsetof(H, packed) + 16)};
  BlockFields f;
  f.headerBytes = getField(words, kV2HeaderBytes);
  if (f.headerBytes < sizeof(H) || f.headerBytes > in.size()) return std::nullopt;
  f.rawBytes = readLe32(p + offsetof(H, rawBytes));
  f.literalCount = getField(words, kV2LiteralCount);
  f.literalPayloadBytes = getField(words, kV2LiteralPayloadBytes);
  f.matchCount = getField(words, kV2MatchCount);
  f.literalBits = static_cast<std::int32_t>(getField(words, kV2LiteralBits)) - 7;
  for (std::size_t i = 0; i < 4; ++i) f.literalStates[i] = getField(words, kV2LiteralState[i]);
  f.lmdPayloadBytes = getField(words, kV2LmdPayloadBytes);
  f.lmdBits = static_cast<std::int32_t>(getField(words, kV2LmdBits)) - 7;
  f.lState = getField(words, kV2LState);
  f.mState = getField(words, kV2MState);
  f.dState = getField(words, kV2DState);
  // A header without tables leaves them all empty.
  if (f.headerBytes > sizeof(H) &&
      !fse::readFrequencies(in.subspan(sizeof(H), f.headerBytes - sizeof(H)), std::span(f.freqs))) {
    return std::nullopt;
  }
  return f;
}

// A table may be empty only when nothing is coded with it.
bool usable(std::span<const std::uint16_t> freqs, std::uint32_t states, std::uint32_t codedCount) {
  switch (fse::classify(freqs, states)) {
    case fse::TableShape::full:
      return true;
    case fse::TableShape::empty:
      return codedCount == 0;
    case fse::TableShape::invalid:
      break;
  }
  return false;
}

bool validate(const BlockFields& f) {
  if (f.literalCount > kMaxLiteralsPerBlock || f.literalCount % 4 != 0) return false;
  if (f.matchCount > kMaxMatchesPerBlock) return false;
  for (const std::uint32_t s : f.literalStates) {
    if (s >= kLiteralStates) return false;
  }
  if (f.lState >= kLStates || f.mState >= kMStates || f.dState >= kDStates) return false;
  if (f.literalBits < -7 || f.literalBits > 0 || f.lmdBits < -7 || f.lmdBits > 0) return false;
  const std::span<const std::uint16_t> freqs(f.freqs);
  return usable(freqs.subspan(kLFreqAt, kLSymbols), kLStates, f.matchCount) &&
         usable(freqs.subspan(kMFreqAt, kMSymbols), kMStates, f.matchCount) &&
         usable(freqs.subspan(kDFreqAt, kDSymbols), kDStates, f.matchCount) &&
         usable(freqs.subspan(kLiteralFreqAt, kLiteralSymbols), kLiteralStates, f.literalCount);
}

bool decodeLiterals(const BlockFields& f, std::span<const std::uint8_t> payload,
                    FseDecoderWorkspace& ws) {
  if (f.literalCount == 0) return true;
  const std::span<const std::uint16_t> freqs(f.freqs);
  fse::buildLiteralTable(freqs.subspan(kLiteralFreqAt, kLiteralSymbols), kLiteralStates,
                         ws.literalTable);
  fse::BitReader in;
  if (!in.init(payload, f.literalBits)) return false;
  std::uint32_t s0 = f.literalStates[0], s1 = f.literalStates[1], s2 = f.literalStates[2],
                s3 = f.literalStates[3];
  const fse::LiteralEntry* table = ws.literalTable;
  std::uint8_t* out = ws.literals;
  for (std::uint32_t i = 0; i < f.literalCount; i += 4) {
    in.refill();  // 4 literals take at most 40 bits
    out[i] = fse::decodeLiteral(s0, table, in);
    out[i + 1] = fse::decodeLiteral(s1, table, in);
    out[i + 2] = fse::decodeLiteral(s2, table, in);
    out[i + 3] = fse::decodeLiteral(s3, table, in);
  }
  return !in.overrun();
}

bool decodeMatches(const BlockFields& f, std::span<const std::uint8_t> payload,
                   std::span<std::uint8_t> out, std::size_t start, FseDecoderWorkspace& ws) {
  const std::span<const std::uint16_t> freqs(f.freqs);
  if (f.matchCount > 0) {
    fse::buildValueTable(freqs.subspan(kLFreqAt, kLSymbols), kLStates, kLExtraBits, kLBase,
                         ws.lTable);
    fse::buildValueTable(freqs.subspan(kMFreqAt, kMSymbols), kMStates, kMExtraBits, kMBase,
                         ws.mTable);
    fse::buildValueTable(freqs.subspan(kDFreqAt, kDSymbols), kDStates, kDExtraBits, kDBase,
                         ws.dTable);
  }
  fse::BitReader in;
  if (!in.init(payload, f.lmdBits)) return false;
  std::uint32_t lState = f.lState, mState = f.mState, dState = f.dState;

  std::uint8_t* const base = out.data();
  const std::uint8_t* const literals = ws.literals;
  const std::size_t end = start + f.rawBytes;
  std::size_t op = start;
  std::size_t lit = 0;
  std::size_t distance = 0;  // none yet in this block
  for (std::uint32_t i = 0; i < f.matchCount; ++i) {
    in.refill();  // L, M and D take at most 54 bits
    const std::size_t l = fse::decodeValue(lState, ws.lTable, in);
    const std::size_t m = fse::decodeValue(mState, ws.mTable, in);
    const std::size_t d = fse::decodeValue(dState, ws.dTable, in);
    if (d != 0) distance = d;  // 0 repeats the previous distance

    if (l > f.literalCount - lit || l + m > end - op) return false;
    if (m != 0 && (distance == 0 || distance > op + l)) return false;
    if (l + m + 16 <= end - op) {
      // Room for slop: the overshoot lands inside this block's own output,
      // which later entries overwrite.
      copyLiteralsWide(base + op, literals + lit, l);
      op += l;
      lit += l;
      // An entry without a match may carry any distance: never follow it.
      if (m != 0) copyMatchWide(base + op, distance, m);
      op += m;
    } else {
      std::memcpy(base + op, literals + lit, l);
      op += l;
      lit += l;
      if (m != 0) copyMatch(base + op, distance, m);
      op += m;
    }
  }
  return !in.overrun() && op == end;
}

}  // namespace

std::optional<std::size_t> decodeFseBlock(std::span<const std::uint8_t> in,
                                          std::span<std::uint8_t> out, std::size_t& outPos,
                                          FseDecoderWorkspace& workspace) {
  const std::uint32_t magic = readLe32(in.data());
  const std::optional<BlockFields> fields = magic == kMagicLzfseV1 ? parseV1(in) : parseV2(in);
  if (!fields || !validate(*fields)) return std::nullopt;
  const BlockFields& f = *fields;
  const std::uint64_t blockBytes =
      std::uint64_t{f.headerBytes} + f.literalPayloadBytes + f.lmdPayloadBytes;
  if (blockBytes > in.size() || f.rawBytes > out.size() - outPos) return std::nullopt;

  const std::span<const std::uint8_t> literalPayload =
      in.subspan(f.headerBytes, f.literalPayloadBytes);
  const std::span<const std::uint8_t> lmdPayload =
      in.subspan(f.headerBytes + f.literalPayloadBytes, f.lmdPayloadBytes);
  if (!decodeLiterals(f, literalPayload, workspace)) return std::nullopt;
  if (!decodeMatches(f, lmdPayload, out, outPos, workspace)) return std::nullopt;
  outPos += f.rawBytes;
  return static_cast<std::size_t>(blockBytes);
}

}  // namespace vexo::lzfse
