// Feeds arbitrary bytes to the LZFSE decoder (into a bounded buffer, then
// checks the exact-fit contract on what it accepts), and round-trips the
// same bytes through the encoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "library/package/lzfse/Lzfse.h"

namespace {

constexpr std::size_t kMaxOutput = 1 << 20;

void require(bool condition) {
  if (!condition) std::abort();
}

void decodeArbitrary(std::span<const std::uint8_t> input) {
  // Reused between runs: zeroing a fresh megabyte each time would cost more
  // than most decodes.
  static std::vector<std::uint8_t> out(kMaxOutput);
  const std::optional<std::size_t> produced = vexo::lzfse::decode(out, input);
  if (!produced) return;
  require(*produced <= out.size());
  // A stream that decodes fits a buffer of exactly its size, gives the same
  // bytes there, and is refused by one byte less.
  std::vector<std::uint8_t> exact(*produced);
  require(vexo::lzfse::decode(exact, input) == produced);
  require(std::equal(exact.begin(), exact.end(), out.begin()));
  if (*produced > 0) {
    std::vector<std::uint8_t> tight(*produced - 1);
    require(!vexo::lzfse::decode(tight, input).has_value());
  }
}

void roundTrip(std::span<const std::uint8_t> input) {
  std::vector<std::uint8_t> encoded(input.size() + input.size() / 16 + 64);
  const std::size_t size = vexo::lzfse::encode(encoded, input);
  require(size >= 4 && size <= encoded.size());
  encoded.resize(size);
  std::vector<std::uint8_t> decoded(input.size());
  require(vexo::lzfse::decode(decoded, encoded) == input.size());
  require(std::equal(decoded.begin(), decoded.end(), input.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  decodeArbitrary(input);
  roundTrip(input);
  return 0;
}
