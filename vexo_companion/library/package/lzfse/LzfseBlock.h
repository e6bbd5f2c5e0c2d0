// The FSE-coded blocks of an LZFSE stream ("bvx1", "bvx2"): the decoder of
// one block and the writer that groups an encoder's sequences into blocks.
// Internal to the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "library/package/lzfse/LzfseFormat.h"
#include "library/package/lzfse/LzfseFse.h"
#include "library/package/lzfse/LzfseMatchFinder.h"

namespace vexo::lzfse {

// A bounded output: writes succeed whole or not at all, and a failed write
// is remembered.
class StreamWriter {
 public:
  explicit StreamWriter(std::span<std::uint8_t> dst) : dst_(dst) {}

  bool write(const std::uint8_t* p, std::size_t n);
  bool writeWord(std::uint32_t v);
  bool failed() const { return failed_; }
  std::size_t used() const { return used_; }

 private:
  std::span<std::uint8_t> dst_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

// Working memory of the block decoder (about 50 KiB), reused across the
// blocks of one stream.
struct FseDecoderWorkspace {
  fse::LiteralEntry literalTable[format::kLiteralStates];
  fse::ValueEntry lTable[format::kLStates];
  fse::ValueEntry mTable[format::kMStates];
  fse::ValueEntry dTable[format::kDStates];
  // The decoder copies literals in whole words, reading a few bytes past
  // the last one.
  std::uint8_t literals[format::kMaxLiteralsPerBlock + 64];
};

// Decodes the "bvx1" or "bvx2" block at the start of `in` (its magic
// included) into out[outPos, ...). Matches may reach back to out[0]. On
// success advances outPos by the block's raw size and returns the block's
// encoded size; nullopt when the block is malformed or truncated or does not
// fit in `out`.
std::optional<std::size_t> decodeFseBlock(std::span<const std::uint8_t> in,
                                          std::span<std::uint8_t> out, std::size_t& outPos,
                                          FseDecoderWorkspace& workspace);

// Collects sequences into "bvx2" blocks of at most kMaxMatchesPerBlock L/M/D
// entries and kMaxLiteralsPerBlock literals, writing each block (or a "bvx-"
// block where coding does not pay) to `out`.
class FseBlockWriter {
 public:
  explicit FseBlockWriter(StreamWriter& out);

  // The sequence's literals start at `source`, its match follows them; the
  // sequences of a stream come in order over one contiguous input.
  void add(const std::uint8_t* source, const Sequence& sequence);
  // Writes the pending block.
  void finish();

 private:
  void push(const std::uint8_t* source, std::uint32_t literals, std::uint32_t match,
            std::uint32_t distance);
  void writeBlock();
  std::size_t codeBlock();  // into scratch_, returns its size

  StreamWriter& out_;
  std::vector<std::uint8_t> literals_;
  std::vector<std::uint32_t> lValues_;
  std::vector<std::uint32_t> mValues_;
  std::vector<std::uint32_t> dValues_;  // 0: the entry has no match
  const std::uint8_t* blockSource_ = nullptr;
  std::uint64_t blockRawBytes_ = 0;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace vexo::lzfse
