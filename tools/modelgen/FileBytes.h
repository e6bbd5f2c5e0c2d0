// A model file built in memory, the in-place writes its header needs, and
// writing it out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vexo::modelgen {

using Bytes = std::vector<uint8_t>;

// Appends the little-endian value.
void appendU32(Bytes& out, uint32_t v);

// Overwrite the little-endian value at `offset`; throw std::out_of_range
// when it does not lie wholly inside `bytes`.
void patchU32(Bytes& bytes, size_t offset, uint32_t v);
void patchU64(Bytes& bytes, size_t offset, uint64_t v);

// Writes the bytes to `path` (replacing it); throws std::runtime_error.
void writeFile(const std::string& path, const Bytes& bytes);

}  // namespace vexo::modelgen
