#include <bit>
#include <cstring>

#include "library/package/lzfse/LzfseBlock.h"

namespace vexo::lzfse {
namespace {

using namespace format;

template <std::size_t N>
struct SymbolMap {
  std::uint8_t symbol[N];
};

// value -> symbol for L and M, whose ranges are small enough to tabulate.
template <std::size_t Values, std::size_t Symbols>
constexpr SymbolMap<Values> makeSymbolMap(const std::array<std::uint32_t, Symbols>& bases) {
  SymbolMap<Values> map{};
  std::size_t s = 0;
  for (std::size_t v = 0; v < Values; ++v) {
    while (s + 1 < Symbols && bases[s + 1] <= v) ++s;
    map.symbol[v] = static_cast<std::uint8_t>(s);
  }
  return map;
}
constexpr auto kLSymbolOf = makeSymbolMap<kMaxLValue + 1>(kLBase);
constexpr auto kMSymbolOf = makeSymbolMap<kMaxMValue + 1>(kMBase);

// Distance classes hold four symbols per extra-bit count e, starting at
// 2^(e+2) - 4, each 2^e wide.
std::uint32_t dSymbolOf(std::uint32_t d) {
  const unsigned e = static_cast<unsigned>(std::bit_width(d + 4)) - 3;
  return 4 * e + ((d + 4 - (4u << e)) >> e);
}

constexpr std::size_t kV2FixedBytes = sizeof(LzfseV2BlockHeader);
// Each literal costs at most 10 bits, each L/M/D entry at most 54; the bit
// writers store whole words, hence the slack.
constexpr std::size_t kMaxBlockBytes = kV2FixedBytes + fse::kMaxFrequencyBytes +
                                       (kMaxLiteralsPerBlock * 10 + 7) / 8 + 16 + kLmdPadding +
                                       (kMaxMatchesPerBlock * 54 + 7) / 8 + 16;

}  // namespace

bool StreamWriter::write(const std::uint8_t* p, std::size_t n) {
  if (failed_ || n > dst_.size() - used_) {
    failed_ = true;
    return false;
  }
  if (n != 0) std::memcpy(dst_.data() + used_, p, n);
  used_ += n;
  return true;
}

bool StreamWriter::writeWord(std::uint32_t v) {
  std::uint8_t bytes[4];
  writeLe32(bytes, v);
  return write(bytes, sizeof bytes);
}

FseBlockWriter::FseBlockWriter(StreamWriter& out) : out_(out), scratch_(kMaxBlockBytes) {
  literals_.reserve(kMaxLiteralsPerBlock + 4);
  lValues_.reserve(kMaxMatchesPerBlock);
  mValues_.reserve(kMaxMatchesPerBlock);
  dValues_.reserve(kMaxMatchesPerBlock);
}

void FseBlockWriter::add(const std::uint8_t* source, const Sequence& sequence) {
  std::uint32_t l = sequence.literals;
  std::uint32_t m = sequence.matchLength;
  while (l > kMaxLValue) {
    push(source, kMaxLValue, 0, 0);
    source += kMaxLValue;
    l -= kMaxLValue;
  }
  while (m > kMaxMValue) {
    push(source, l, kMaxMValue, sequence.distance);
    source += l + kMaxMValue;
    l = 0;
    m -= kMaxMValue;
  }
  if (l != 0 || m != 0) push(source, l, m, m != 0 ? sequence.distance : 0);
}

void FseBlockWriter::push(const std::uint8_t* source, std::uint32_t literals, std::uint32_t match,
                          std::uint32_t distance) {
  if (lValues_.size() == kMaxMatchesPerBlock ||
      literals_.size() + literals > kMaxLiteralsPerBlock) {
    writeBlock();
  }
  if (lValues_.empty()) blockSource_ = source;
  literals_.insert(literals_.end(), source, source + literals);
  lValues_.push_back(literals);
  mValues_.push_back(match);
  dValues_.push_back(distance);
  blockRawBytes_ += std::uint64_t{literals} + match;
}

void FseBlockWriter::finish() { writeBlock(); }

void FseBlockWriter::writeBlock() {
  if (lValues_.empty()) return;
  const std::size_t coded = codeBlock();
  if (coded < sizeof(RawBlockHeader) + blockRawBytes_) {
    out_.write(scratch_.data(), coded);
  } else {
    out_.writeWord(kMagicRaw);
    out_.writeWord(static_cast<std::uint32_t>(blockRawBytes_));
    out_.write(blockSource_, blockRawBytes_);
  }
  literals_.clear();
  lValues_.clear();
  mValues_.clear();
  dValues_.clear();
  blockRawBytes_ = 0;
}

std::size_t FseBlockWriter::codeBlock() {
  // Four interleaved literal streams: pad to whole groups.
  while (literals_.size() % 4 != 0) literals_.push_back(0);
  const std::size_t literalCount = literals_.size();
  const std::size_t entries = lValues_.size();

  // Distances equal to the previous one are coded as 0. An entry without a
  // match still needs a distance: repeating costs least, and at block start
  // 1 is always valid.
  std::uint32_t previous = 0;
  for (std::size_t i = 0; i < entries; ++i) {
    std::uint32_t d = dValues_[i];
    if (d == 0) d = previous != 0 ? previous : 1;
    dValues_[i] = d == previous ? 0 : d;
    previous = d;
  }

  std::uint32_t counts[kAllSymbols] = {};
  std::uint32_t* lCounts = counts;
  std::uint32_t* mCounts = lCounts + kLSymbols;
  std::uint32_t* dCounts = mCounts + kMSymbols;
  std::uint32_t* literalCounts = dCounts + kDSymbols;
  for (std::size_t i = 0; i < entries; ++i) {
    ++lCounts[kLSymbolOf.symbol[lValues_[i]]];
    ++mCounts[kMSymbolOf.symbol[mValues_[i]]];
    ++dCounts[dSymbolOf(dValues_[i])];
  }
  for (const std::uint8_t b : literals_) ++literalCounts[b];

  std::uint16_t freqs[kAllSymbols];
  const std::span<const std::uint32_t> c(counts);
  const std::span<std::uint16_t> f(freqs);
  fse::normalize(c.subspan(0, kLSymbols), f.subspan(0, kLSymbols), kLStates);
  fse::normalize(c.subspan(kLSymbols, kMSymbols), f.subspan(kLSymbols, kMSymbols), kMStates);
  fse::normalize(c.subspan(kLSymbols + kMSymbols, kDSymbols),
                 f.subspan(kLSymbols + kMSymbols, kDSymbols), kDStates);
  fse::normalize(c.subspan(kAllSymbols - kLiteralSymbols), f.subspan(kAllSymbols - kLiteralSymbols),
                 kLiteralStates);

  fse::EncoderEntry lTable[kLSymbols], mTable[kMSymbols], dTable[kDSymbols],
      literalTable[kLiteralSymbols];
  fse::buildEncoderTable(f.subspan(0, kLSymbols), kLStates, lTable);
  fse::buildEncoderTable(f.subspan(kLSymbols, kMSymbols), kMStates, mTable);
  fse::buildEncoderTable(f.subspan(kLSymbols + kMSymbols, kDSymbols), kDStates, dTable);
  fse::buildEncoderTable(f.subspan(kAllSymbols - kLiteralSymbols), kLiteralStates, literalTable);

  std::uint8_t* const block = scratch_.data();
  const std::size_t headerBytes =
      kV2FixedBytes + fse::writeFrequencies(std::span<const std::uint16_t, kAllSymbols>(freqs),
                                            block + kV2FixedBytes);

  // Literals, last group first, so that the decoder reads them in order.
  std::uint8_t* const literalStart = block + headerBytes;
  fse::BitWriter literalOut(literalStart);
  std::uint32_t x0 = kLiteralStates, x1 = kLiteralStates, x2 = kLiteralStates, x3 = kLiteralStates;
  for (std::size_t i = literalCount; i > 0;) {
    i -= 4;
    fse::encodeSymbol(x3, literalTable[literals_[i + 3]], literalOut);
    fse::encodeSymbol(x2, literalTable[literals_[i + 2]], literalOut);
    fse::encodeSymbol(x1, literalTable[literals_[i + 1]], literalOut);
    fse::encodeSymbol(x0, literalTable[literals_[i]], literalOut);
    literalOut.flush();
  }
  const int literalBits = literalOut.finish();
  const std::size_t literalBytes = static_cast<std::size_t>(literalOut.position() - literalStart);

  // L/M/D entries, last first; per entry D, M, L so that L is read first.
  std::uint8_t* const lmdStart = literalStart + literalBytes;
  std::memset(lmdStart, 0, kLmdPadding);
  fse::BitWriter lmdOut(lmdStart + kLmdPadding);
  std::uint32_t xl = kLStates, xm = kMStates, xd = kDStates;
  for (std::size_t i = entries; i > 0;) {
    --i;
    const std::uint32_t d = dValues_[i];
    const std::uint32_t ds = dSymbolOf(d);
    lmdOut.put(d - kDBase[ds], kDExtraBits[ds]);
    fse::encodeSymbol(xd, dTable[ds], lmdOut);
    const std::uint32_t m = mValues_[i];
    const std::uint32_t ms = kMSymbolOf.symbol[m];
    lmdOut.put(m - kMBase[ms], kMExtraBits[ms]);
    fse::encodeSymbol(xm, mTable[ms], lmdOut);
    const std::uint32_t l = lValues_[i];
    const std::uint32_t ls = kLSymbolOf.symbol[l];
    lmdOut.put(l - kLBase[ls], kLExtraBits[ls]);
    fse::encodeSymbol(xl, lTable[ls], lmdOut);
    lmdOut.flush();
  }
  const int lmdBits = lmdOut.finish();
  const std::size_t lmdBytes = static_cast<std::size_t>(lmdOut.position() - lmdStart);

  std::uint64_t words[3] = {};
  setField(words, kV2LiteralCount, static_cast<std::uint32_t>(literalCount));
  setField(words, kV2LiteralPayloadBytes, static_cast<std::uint32_t>(literalBytes));
  setField(words, kV2MatchCount, static_cast<std::uint32_t>(entries));
  setField(words, kV2LiteralBits, static_cast<std::uint32_t>(literalBits + 7));
  const std::uint32_t literalStates[4] = {x0, x1, x2, x3};
  for (std::size_t i = 0; i < 4; ++i)
    setField(words, kV2LiteralState[i], literalStates[i] - kLiteralStates);
  setField(words, kV2LmdPayloadBytes, static_cast<std::uint32_t>(lmdBytes));
  setField(words, kV2LmdBits, static_cast<std::uint32_t>(lmdBits + 7));
  setField(words, kV2HeaderBytes, static_cast<std::uint32_t>(headerBytes));
  setField(words, kV2LState, xl - kLStates);
  setField(words, kV2MState, xm - kMStates);
  setField(words, kV2DState, xd - kDStates);
  writeLe32(block + offsetof(LzfseV2BlockHeader, magic), kMagicLzfseV2);
  writeLe32(block + offsetof(LzfseV2BlockHeader, rawBytes),
            static_cast<std::uint32_t>(blockRawBytes_));
  for (std::size_t i = 0; i < 3; ++i)
    writeLe64(block + offsetof(LzfseV2BlockHeader, packed) + 8 * i, words[i]);
  return headerBytes + literalBytes + lmdBytes;
}

}  // namespace vexo::lzfse
