#include "library/package/lzfse/LzfseFse.h"

#include <algorithm>
#include <bit>

namespace vexo::lzfse::fse {
namespace {

// The shift that brings x into [states, 2 * states).
unsigned shiftToRange(std::uint32_t x, std::uint32_t states) {
  return static_cast<unsigned>(std::countl_zero(x) - std::countl_zero(states));
}

}  // namespace

void normalize(std::span<const std::uint32_t> counts, std::span<std::uint16_t> freqs,
               std::uint32_t states) {
  std::uint64_t total = 0;
  for (const std::uint32_t c : counts) total += c;
  std::fill(freqs.begin(), freqs.end(), std::uint16_t{0});
  if (total == 0) {
    freqs[0] = static_cast<std::uint16_t>(states);
    return;
  }

  // Round to nearest, then settle the difference on the largest entries,
  // where one state more or less costs the least precision.
  std::int64_t assigned = 0;
  std::size_t largest = 0;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    if (counts[s] == 0) continue;
    const std::uint64_t scaled = (std::uint64_t{counts[s]} * states + total / 2) / total;
    freqs[s] = static_cast<std::uint16_t>(std::max<std::uint64_t>(scaled, 1));
    assigned += freqs[s];
    if (counts[s] > counts[largest]) largest = s;
  }
  std::int64_t excess = assigned - static_cast<std::int64_t>(states);
  if (excess < 0) {
    freqs[largest] = static_cast<std::uint16_t>(freqs[largest] - excess);
    return;
  }
  // Too many states: the rounding up of rare symbols to 1 overflowed. Take
  // from the biggest frequencies first, a bounded share of each per pass.
  while (excess > 0) {
    std::uint16_t top = 0;
    for (const std::uint16_t f : freqs) top = std::max(top, f);
    const std::uint16_t floor = static_cast<std::uint16_t>(top - top / 8);
    for (std::size_t s = 0; s < freqs.size() && excess > 0; ++s) {
      if (freqs[s] > 1 && freqs[s] >= floor) {
        --freqs[s];
        --excess;
      }
    }
  }
}

TableShape classify(std::span<const std::uint16_t> freqs, std::uint32_t states) {
  std::uint32_t sum = 0;
  for (const std::uint16_t f : freqs) sum += f;
  if (sum == states) return TableShape::full;
  if (sum == 0) return TableShape::empty;
  return TableShape::invalid;
}

void buildEncoderTable(std::span<const std::uint16_t> freqs, std::uint32_t states,
                       EncoderEntry* table) {
  std::int32_t offset = 0;
  for (std::size_t s = 0; s < freqs.size(); ++s) {
    const std::uint32_t f = freqs[s];
    if (f == 0) continue;
    const unsigned k = shiftToRange(f, states);
    table[s].threshold = static_cast<std::uint16_t>(f << k);
    table[s].bits = static_cast<std::uint16_t>(k);
    table[s].adjust = static_cast<std::int32_t>(states) + offset - static_cast<std::int32_t>(f);
    offset += static_cast<std::int32_t>(f);
  }
}

void buildLiteralTable(std::span<const std::uint16_t> freqs, std::uint32_t states,
                       LiteralEntry* table) {
  for (std::size_t s = 0; s < freqs.size(); ++s) {
    const std::uint32_t f = freqs[s];
    for (std::uint32_t x = f; x < 2 * f; ++x) {
      const unsigned n = shiftToRange(x, states);
      *table++ = LiteralEntry{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(s),
                              static_cast<std::uint16_t>((x << n) - states)};
    }
  }
}

void buildValueTable(std::span<const std::uint16_t> freqs, std::uint32_t states,
                     std::span<const std::uint8_t> extraBits,
                     std::span<const std::uint32_t> valueBase, ValueEntry* table) {
  for (std::size_t s = 0; s < freqs.size(); ++s) {
    const std::uint32_t f = freqs[s];
    for (std::uint32_t x = f; x < 2 * f; ++x) {
      const unsigned n = shiftToRange(x, states);
      *table++ = ValueEntry{static_cast<std::uint8_t>(n + extraBits[s]), extraBits[s],
                            static_cast<std::uint16_t>((x << n) - states), valueBase[s]};
    }
  }
}

// The code, read from the least significant bit: the count of leading one
// bits (0-4) selects the length; the value bits follow.
//   x0            0-1       (2 bits)
//   x01           2-3       (3 bits)
//   xx011         4-7       (5 bits)
//   xxxx0111      8-23      (8 bits)
//   x{10}1111     24-1047   (14 bits)
std::size_t writeFrequencies(std::span<const std::uint16_t, format::kAllSymbols> freqs,
                             std::uint8_t* out) {
  std::uint8_t* const start = out;
  std::uint32_t accum = 0;
  unsigned held = 0;
  for (const std::uint16_t v : freqs) {
    std::uint32_t code;
    unsigned length;
    if (v < 2) {
      code = static_cast<std::uint32_t>(v) << 1;
      length = 2;
    } else if (v < 4) {
      code = 0x1 | static_cast<std::uint32_t>(v - 2) << 2;
      length = 3;
    } else if (v < 8) {
      code = 0x3 | static_cast<std::uint32_t>(v - 4) << 3;
      length = 5;
    } else if (v < 24) {
      code = 0x7 | static_cast<std::uint32_t>(v - 8) << 4;
      length = 8;
    } else {
      code = 0xf | static_cast<std::uint32_t>(v - 24) << 4;
      length = 14;
    }
    accum |= code << held;
    held += length;
    while (held >= 8) {
      *out++ = static_cast<std::uint8_t>(accum);
      accum >>= 8;
      held -= 8;
    }
  }
  if (held > 0) *out++ = static_cast<std::uint8_t>(accum);
  return static_cast<std::size_t>(out - start);
}

bool readFrequencies(std::span<const std::uint8_t> in,
                     std::span<std::uint16_t, format::kAllSymbols> freqs) {
  const std::size_t totalBits = in.size() * 8;
  std::size_t bitPos = 0;
  for (std::uint16_t& v : freqs) {
    // The next 14 bits, zero past the end.
    std::uint32_t window = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::size_t byte = bitPos / 8 + i;
      if (byte < in.size()) window |= static_cast<std::uint32_t>(in[byte]) << (8 * i);
    }
    window >>= bitPos % 8;
    unsigned length;
    switch (std::countr_one(window & 0xf)) {
      case 0:
        length = 2;
        v = static_cast<std::uint16_t>((window >> 1) & 0x1);
        break;
      case 1:
        length = 3;
        v = static_cast<std::uint16_t>(2 + ((window >> 2) & 0x1));
        break;
      case 2:
        length = 5;
        v = static_cast<std::uint16_t>(4 + ((window >> 3) & 0x3));
        break;
      case 3:
        length = 8;
        v = static_cast<std::uint16_t>(8 + ((window >> 4) & 0xf));
        break;
      default:
        length = 14;
        v = static_cast<std::uint16_t>(24 + ((window >> 4) & 0x3ff));
        break;
    }
    bitPos += length;
    if (bitPos > totalBits) return false;
  }
  return totalBits - bitPos < 8;
}

}  // namespace vexo::lzfse::fse
