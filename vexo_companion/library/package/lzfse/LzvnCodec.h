// LZVN, the byte-oriented LZ77 coding inside "bvxn" blocks (opcode table in
// LzfseFormat.h). Internal to the codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vexo::lzfse::lzvn {

// Decodes one block payload into out[start, start + rawBytes); matches may
// reach back to out[0] (earlier blocks of the same stream). True only when
// the payload is well formed, produces exactly rawBytes and ends exactly
// with its end-of-stream opcode. start + rawBytes <= out.size().
bool decode(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out, std::size_t start,
            std::size_t rawBytes);

// Encodes `src` as one block payload, end-of-stream opcode included, into
// `dst`; returns its size, or 0 when it does not fit. Matches stay inside
// `src`. Allocates its match tables (std::bad_alloc).
std::size_t encode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);

}  // namespace vexo::lzfse::lzvn
