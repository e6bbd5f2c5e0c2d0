// Finite-state entropy coding as LZFSE uses it: tANS tables built from
// normalized symbol frequencies (each symbol's states are one contiguous
// run), the bit streams that carry the state bits, and the variable-length
// code that stores frequency tables in "bvx2" headers. Internal to the codec.
//
// A table of N states (a power of two) over frequencies f[s] summing to N.
// Symbol s owns decoder states o(s) .. o(s) + f(s) - 1, where o(s) is the sum
// of the frequencies before it; its j-th state stands for x = f(s) + j, and
// the next state is (x << n) - N plus n bits read from the stream, with n
// chosen so that x << n lies in [N, 2N). The encoder runs the same map
// backwards over the symbols in reverse order, so the decoder reads the
// stream from its end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "library/package/lzfse/LzfseFormat.h"

namespace vexo::lzfse::fse {

// ---- Tables ----

// Scales `counts` to frequencies summing to exactly `states`, every symbol
// that occurs keeping at least one state. When nothing occurs, symbol 0 gets
// every state: a full table is always written, since some readers refuse
// partial ones. counts.size() == freqs.size() <= states.
void normalize(std::span<const std::uint32_t> counts, std::span<std::uint16_t> freqs,
               std::uint32_t states);

enum class TableShape {
  full,     // frequencies sum to the state count
  empty,    // all zero: usable only when no symbol is coded with it
  invalid,  // anything else
};
TableShape classify(std::span<const std::uint16_t> freqs, std::uint32_t states);

// Encoding one symbol: with the encoder's state kept as X in [N, 2N), emit
// the low n bits of X, n = bits - (X < threshold), then X becomes
// adjust + (X >> n).
struct EncoderEntry {
  std::uint16_t threshold;
  std::uint16_t bits;
  std::int32_t adjust;
};
// `table` has freqs.size() entries; symbols with frequency 0 are left alone.
// freqs must be full.
void buildEncoderTable(std::span<const std::uint16_t> freqs, std::uint32_t states,
                       EncoderEntry* table);

// Decoding one literal: emit `symbol`, next state = base + read(bits).
struct LiteralEntry {
  std::uint8_t bits;
  std::uint8_t symbol;
  std::uint16_t base;
};
static_assert(sizeof(LiteralEntry) == 4);

// Decoding one L, M or D value: read totalBits at once; the high part (past
// extraBits) selects the next state from base, the low extraBits are added
// to valueBase.
struct ValueEntry {
  std::uint8_t totalBits;
  std::uint8_t extraBits;
  std::uint16_t base;
  std::uint32_t valueBase;
};
static_assert(sizeof(ValueEntry) == 8);

// `table` has `states` entries; freqs must be full.
void buildLiteralTable(std::span<const std::uint16_t> freqs, std::uint32_t states,
                       LiteralEntry* table);
void buildValueTable(std::span<const std::uint16_t> freqs, std::uint32_t states,
                     std::span<const std::uint8_t> extraBits,
                     std::span<const std::uint32_t> valueBase, ValueEntry* table);

// ---- The "bvx2" frequency-table code ----

// Upper bound of the coded size of all four tables (each value <= 14 bits).
inline constexpr std::size_t kMaxFrequencyBytes = (format::kAllSymbols * 14 + 7) / 8;

// Writes the kAllSymbols frequencies (L, M, D, literal tables in order) and
// returns the number of bytes written (at most kMaxFrequencyBytes).
std::size_t writeFrequencies(std::span<const std::uint16_t, format::kAllSymbols> freqs,
                             std::uint8_t* out);
// Reads them back from exactly `in`: false when a code runs past the end or
// a whole unused byte is left over.
bool readFrequencies(std::span<const std::uint8_t> in,
                     std::span<std::uint16_t, format::kAllSymbols> freqs);

// ---- Bit streams ----

// Appends bits least significant first. flush() stores 8 bytes at the
// output position (the caller keeps 8 bytes of room) and advances it by the
// whole bytes held, so at most 7 bits stay pending; up to 57 bits may be put
// between flushes.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}

  void put(std::uint64_t value, unsigned count) {
    accum_ |= value << held_;
    held_ += count;
  }

  void flush() {
    format::writeLe64(out_, accum_);
    const unsigned bytes = held_ >> 3;
    out_ += bytes;
    accum_ = bytes == 8 ? 0 : accum_ >> (8 * bytes);
    held_ &= 7;
  }

  // Flushes the last partial byte (zero-padded) and returns the stream's
  // final bit count: minus the number of unused bits of its last byte.
  int finish() {
    const int unused = static_cast<int>((8 - (held_ & 7)) & 7);
    held_ += static_cast<unsigned>(unused);
    flush();
    return -unused;
  }

  std::uint8_t* position() const { return out_; }

 private:
  std::uint8_t* out_;
  std::uint64_t accum_ = 0;
  unsigned held_ = 0;
};

// Reads a BitWriter stream from its end towards its start: pull() returns
// the most recently written bits first. Bytes before the stream's start read
// as zeros; overrun() tells whether any such bit was consumed, which only a
// malformed stream does.
class BitReader {
 public:
  // `finalBits` is the writer's finish() result; false when it is out of
  // range or the unused bits of the last byte are not zero.
  bool init(std::span<const std::uint8_t> stream, int finalBits) {
    begin_ = stream.data();
    pos_ = stream.size();
    if (finalBits < -7 || finalBits > 0) return false;
    if (finalBits == 0) {
      accum_ = loadBack(7);
      held_ = 56;
    } else {
      accum_ = loadBack(8);
      held_ = static_cast<unsigned>(64 + finalBits);
      if ((accum_ >> held_) != 0) return false;
    }
    return true;
  }

  // Tops the accumulator up to at least 56 bits.
  void refill() {
    const unsigned bytes = (63 - held_) >> 3;
    if (bytes == 0) return;
    accum_ = (accum_ << (8 * bytes)) | loadBack(bytes);
    held_ += 8 * bytes;
  }

  // count <= the bits held (at most 56 after refill()).
  std::uint64_t pull(unsigned count) {
    held_ -= count;
    const std::uint64_t value = accum_ >> held_;
    accum_ &= (std::uint64_t{1} << held_) - 1;
    return value;
  }

  bool overrun() const { return phantomBits_ > held_; }

 private:
  // The `count` (1-8) bytes before the read position, as a little-endian
  // number.
  std::uint64_t loadBack(unsigned count) {
    if (pos_ >= 8) {
      const std::uint64_t word = format::readLe64(begin_ + pos_ - 8);
      pos_ -= count;
      return word >> (64 - 8 * count);
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
      value <<= 8;
      if (pos_ > 0) {
        value |= begin_[--pos_];
      } else {
        phantomBits_ += 8;
      }
    }
    return value;
  }

  const std::uint8_t* begin_ = nullptr;
  std::size_t pos_ = 0;
  std::uint64_t accum_ = 0;
  unsigned held_ = 0;
  std::uint64_t phantomBits_ = 0;
};

// ---- Coding one symbol ----

inline void encodeSymbol(std::uint32_t& state, const EncoderEntry& e, BitWriter& out) {
  const unsigned n = e.bits - (state < e.threshold ? 1u : 0u);
  out.put(state & ((1u << n) - 1), n);
  state = static_cast<std::uint32_t>(e.adjust + static_cast<std::int32_t>(state >> n));
}

inline std::uint8_t decodeLiteral(std::uint32_t& state, const LiteralEntry* table, BitReader& in) {
  const LiteralEntry e = table[state];
  state = e.base + static_cast<std::uint32_t>(in.pull(e.bits));
  return e.symbol;
}

inline std::uint32_t decodeValue(std::uint32_t& state, const ValueEntry* table, BitReader& in) {
  const ValueEntry e = table[state];
  const std::uint32_t bits = static_cast<std::uint32_t>(in.pull(e.totalBits));
  state = e.base + (bits >> e.extraBits);
  return e.valueBase + (bits & ((1u << e.extraBits) - 1));
}

}  // namespace vexo::lzfse::fse
