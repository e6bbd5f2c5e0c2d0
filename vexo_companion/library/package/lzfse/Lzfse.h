// LZFSE, the block-structured compression format of Apple's compression
// library: a stream is a sequence of blocks, each opened by a 4-byte magic
// ("bvx-" stored, "bvxn" LZVN, "bvx1"/"bvx2" LZFSE) and closed by the
// end-of-stream block "bvx$". Streams written here decode with other
// implementations of the format, and streams they write decode here.
//
// Both functions are pure: no shared state, any thread. They allocate only
// working memory (the encoder about 2 MiB of match tables for large inputs,
// the decoder about 50 KiB when the stream has LZFSE blocks), so the only
// exception either throws is std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vexo::lzfse {

// Encodes `src` as a complete LZFSE stream into `dst` and returns the number
// of bytes written; 0 when the stream does not fit in `dst` (the contents of
// `dst` are then unspecified). Never writes past `dst`.
//
// Inputs below 4 KiB become one LZVN block, larger ones LZFSE blocks; any
// block that would not be smaller than its bytes is stored instead, so a
// buffer of src.size() + src.size() / 16 + 64 bytes always suffices. An
// empty `src` gives the 4-byte stream holding only the end-of-stream block.
// The output is a function of the input alone.
std::size_t encode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);

// Decodes the LZFSE stream `src` into `dst` and returns the number of bytes
// produced. nullopt when the stream is malformed or truncated, when it would
// produce more than dst.size() bytes (never a silent truncation), or when
// any byte follows its end-of-stream block (a stream is exactly its blocks,
// so a damaged length shows). Never reads or writes out of bounds, whatever
// `src` holds; after a failure the contents of `dst` are unspecified, after
// a success the bytes past the returned count are untouched.
std::optional<std::size_t> decode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src);

}  // namespace vexo::lzfse
