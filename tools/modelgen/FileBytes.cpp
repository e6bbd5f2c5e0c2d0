// Byte-level writes shared by every model file writer.
#include "FileBytes.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vexo::modelgen {

static_assert(std::endian::native == std::endian::little, "values are written in host order");

void appendU32(Bytes& out, uint32_t v) {
  // Byte by byte: g++ 12 warns falsely on a 4-byte range insert.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void patchU32(Bytes& bytes, size_t offset, uint32_t v) {
  if (offset > bytes.size() || bytes.size() - offset < 4) throw std::out_of_range("patch past the end");
  std::memcpy(bytes.data() + offset, &v, 4);
}

void patchU64(Bytes& bytes, size_t offset, uint64_t v) {
  if (offset > bytes.size() || bytes.size() - offset < 8) throw std::out_of_range("patch past the end");
  std::memcpy(bytes.data() + offset, &v, 8);
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace vexo::modelgen
