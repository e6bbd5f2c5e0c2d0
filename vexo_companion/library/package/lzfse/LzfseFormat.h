// The LZFSE stream format: block magics, block header records, the limits
// every writer keeps and the L/M/D value classes. One place for the format's
// constants; included only by the codec's own sources.
//
// All multi-byte fields are little-endian. The records below describe the
// byte layout (their sizes and offsets are checked); the codec reads and
// writes fields through readLe*/writeLe* at those offsets, never by casting
// bytes to a record, so alignment and host byte order do not matter.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexo::lzfse::format {

// The magic of a block as the little-endian word of its four ASCII bytes.
constexpr std::uint32_t magicWord(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3])) << 24;
}

inline constexpr std::uint32_t kMagicEndOfStream = magicWord("bvx$");
inline constexpr std::uint32_t kMagicRaw = magicWord("bvx-");
inline constexpr std::uint32_t kMagicLzvn = magicWord("bvxn");
inline constexpr std::uint32_t kMagicLzfseV1 = magicWord("bvx1");
inline constexpr std::uint32_t kMagicLzfseV2 = magicWord("bvx2");

// "bvx-": the raw bytes follow the header.
struct RawBlockHeader {
  std::uint32_t magic;
  std::uint32_t rawBytes;
};
static_assert(sizeof(RawBlockHeader) == 8);

// "bvxn": an LZVN payload of payloadBytes follows, ending with its own
// end-of-stream opcode.
struct LzvnBlockHeader {
  std::uint32_t magic;
  std::uint32_t rawBytes;
  std::uint32_t payloadBytes;
};
static_assert(sizeof(LzvnBlockHeader) == 12);
static_assert(offsetof(LzvnBlockHeader, payloadBytes) == 8);

// Symbol alphabets and state counts of the four FSE streams.
inline constexpr std::size_t kLSymbols = 20;
inline constexpr std::size_t kMSymbols = 20;
inline constexpr std::size_t kDSymbols = 64;
inline constexpr std::size_t kLiteralSymbols = 256;
inline constexpr std::size_t kAllSymbols = kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols;
inline constexpr std::uint32_t kLStates = 64;
inline constexpr std::uint32_t kMStates = 64;
inline constexpr std::uint32_t kDStates = 256;
inline constexpr std::uint32_t kLiteralStates = 1024;

// "bvx1": the FSE block header with every field stored plainly. The record
// includes two bytes of tail padding (the original writer stores the C
// struct whole), so the payload starts at offset 772.
struct LzfseV1BlockHeader {
  std::uint32_t magic;
  std::uint32_t rawBytes;
  std::uint32_t payloadBytes;  // literal + LMD payload; not needed to decode
  std::uint32_t literalCount;
  std::uint32_t matchCount;
  std::uint32_t literalPayloadBytes;
  std::uint32_t lmdPayloadBytes;
  std::int32_t literalBits;
  std::uint16_t literalStates[4];
  std::int32_t lmdBits;
  std::uint16_t lState;
  std::uint16_t mState;
  std::uint16_t dState;
  std::uint16_t lFreq[kLSymbols];
  std::uint16_t mFreq[kMSymbols];
  std::uint16_t dFreq[kDSymbols];
  std::uint16_t literalFreq[kLiteralSymbols];
};
static_assert(sizeof(LzfseV1BlockHeader) == 772);
static_assert(offsetof(LzfseV1BlockHeader, literalBits) == 28);
static_assert(offsetof(LzfseV1BlockHeader, literalStates) == 32);
static_assert(offsetof(LzfseV1BlockHeader, lmdBits) == 40);
static_assert(offsetof(LzfseV1BlockHeader, lState) == 44);
static_assert(offsetof(LzfseV1BlockHeader, lFreq) == 50);
static_assert(offsetof(LzfseV1BlockHeader, literalFreq) == 258);

// "bvx2": the same fields packed into three 64-bit words, followed by the
// four frequency tables in a variable-length code, up to headerBytes (which
// counts from the magic).
struct LzfseV2BlockHeader {
  std::uint32_t magic;
  std::uint32_t rawBytes;
  std::uint64_t packed[3];
};
static_assert(sizeof(LzfseV2BlockHeader) == 32);
static_assert(offsetof(LzfseV2BlockHeader, packed) == 8);

// A bit field of one packed word: `width` bits starting at bit `shift`.
struct PackedField {
  unsigned word;
  unsigned shift;
  unsigned width;
};
inline constexpr PackedField kV2LiteralCount{0, 0, 20};
inline constexpr PackedField kV2LiteralPayloadBytes{0, 20, 20};
inline constexpr PackedField kV2MatchCount{0, 40, 20};
inline constexpr PackedField kV2LiteralBits{0, 60, 3};  // stored as bits + 7
inline constexpr PackedField kV2LiteralState[4] = {
    {1, 0, 10}, {1, 10, 10}, {1, 20, 10}, {1, 30, 10}};
inline constexpr PackedField kV2LmdPayloadBytes{1, 40, 20};
inline constexpr PackedField kV2LmdBits{1, 60, 3};  // stored as bits + 7
inline constexpr PackedField kV2HeaderBytes{2, 0, 32};
inline constexpr PackedField kV2LState{2, 32, 10};
inline constexpr PackedField kV2MState{2, 42, 10};
inline constexpr PackedField kV2DState{2, 52, 10};

// Limits of one FSE block. Decoders size their literal buffer by these, so
// a writer may never exceed them.
inline constexpr std::uint32_t kMaxMatchesPerBlock = 10000;
inline constexpr std::uint32_t kMaxLiteralsPerBlock = 4 * kMaxMatchesPerBlock;
inline constexpr std::uint32_t kMaxLValue = 315;
inline constexpr std::uint32_t kMaxMValue = 2359;
inline constexpr std::uint32_t kMaxDValue = 262139;
// The L/M/D payload starts with this many zero bytes, so that a reader
// loading whole words backwards never needs bytes before the payload.
inline constexpr std::size_t kLmdPadding = 8;

// L, M and D values are coded as a symbol (FSE) plus extra low bits (raw):
// symbol s stands for base[s] .. base[s] + 2^extra[s] - 1.
inline constexpr std::array<std::uint8_t, kLSymbols> kLExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
inline constexpr std::array<std::uint8_t, kMSymbols> kMExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                    0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
// Distances: four symbols per extra-bit count, 0 to 15.
constexpr std::array<std::uint8_t, kDSymbols> makeDExtraBits() {
  std::array<std::uint8_t, kDSymbols> bits{};
  for (std::size_t s = 0; s < kDSymbols; ++s) bits[s] = static_cast<std::uint8_t>(s / 4);
  return bits;
}
inline constexpr std::array<std::uint8_t, kDSymbols> kDExtraBits = makeDExtraBits();

// Each class starts where the previous one ends.
template <std::size_t N>
constexpr std::array<std::uint32_t, N> makeBases(const std::array<std::uint8_t, N>& extraBits) {
  std::array<std::uint32_t, N> bases{};
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < N; ++s) {
    bases[s] = next;
    next += std::uint32_t{1} << extraBits[s];
  }
  return bases;
}
inline constexpr std::array<std::uint32_t, kLSymbols> kLBase = makeBases(kLExtraBits);
inline constexpr std::array<std::uint32_t, kMSymbols> kMBase = makeBases(kMExtraBits);
inline constexpr std::array<std::uint32_t, kDSymbols> kDBase = makeBases(kDExtraBits);
static_assert(kLBase[kLSymbols - 1] + (1u << kLExtraBits[kLSymbols - 1]) - 1 == kMaxLValue);
static_assert(kMBase[kMSymbols - 1] + (1u << kMExtraBits[kMSymbols - 1]) - 1 == kMaxMValue);
static_assert(kDBase[kDSymbols - 1] + (1u << kDExtraBits[kDSymbols - 1]) - 1 == kMaxDValue);

// LZVN, the byte-oriented coding of "bvxn" blocks. Each opcode's first byte
// selects its kind; lengths L (literal), M (match) and distance D:
//   LLMMMDDD DDDDDDDD                 small distance: L 0-3, M 3-10, D < 0x600
//   LLMMM111 DDDDDDDD DDDDDDDD        large distance: D < 2^16
//   LLMMM110                          previous distance (L >= 1)
//   101LLMMM DDDDDDMM DDDDDDDD        medium distance: M 3-34, D < 2^14
//   1110LLLL / 11100000 LLLLLLLL      literals only: 1-15 / 16-271
//   1111MMMM / 11110000 MMMMMMMM      match at previous distance: 1-15 / 16-271
//   00000110 + 7 zero bytes           end of stream; 00001110, 00010110: no-op
// The literal bytes follow the opcode. 0111xxxx, 1101xxxx and the remaining
// xx...110 codes with L = 0 are undefined; so M shrinks as L grows: the
// longest match a one-byte-row opcode states is 10, 8, 6, 4 for L = 0-3.
inline constexpr std::uint8_t kLzvnEndOfStream = 0x06;
inline constexpr std::size_t kLzvnEndOfStreamBytes = 8;
inline constexpr std::uint8_t kLzvnNop1 = 0x0e;
inline constexpr std::uint8_t kLzvnNop2 = 0x16;
inline constexpr std::uint8_t kLzvnLiteralOnly = 0xe0;
inline constexpr std::uint8_t kLzvnMatchOnly = 0xf0;
inline constexpr std::uint8_t kLzvnMediumDistance = 0xa0;
inline constexpr std::uint32_t kLzvnMaxDistance = 0xffff;
// A small distance's top three bits share the opcode's low bits, where 6 and
// 7 mean other kinds.
inline constexpr std::uint32_t kLzvnSmallDistanceLimit = 0x600;
inline constexpr std::uint32_t kLzvnMediumDistanceLimit = 1u << 14;
inline constexpr std::uint32_t kLzvnMinMatch = 3;

// Inputs below this size are written as one LZVN block: the FSE header
// costs more than it saves on so little data.
inline constexpr std::size_t kLzvnThreshold = 4096;

inline std::uint16_t readLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
inline std::uint32_t readLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t readLe64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline void writeLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void writeLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void writeLe64(std::uint8_t* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}

inline std::uint32_t getField(const std::uint64_t (&words)[3], PackedField f) {
  return static_cast<std::uint32_t>((words[f.word] >> f.shift) &
                                    ((std::uint64_t{1} << f.width) - 1));
}
inline void setField(std::uint64_t (&words)[3], PackedField f, std::uint32_t value) {
  const std::uint64_t mask = (std::uint64_t{1} << f.width) - 1;
  words[f.word] = (words[f.word] & ~(mask << f.shift)) | ((value & mask) << f.shift);
}

}  // namespace vexo::lzfse::format
