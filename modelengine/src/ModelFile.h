// Read-only private mappings of model files, and unaligned little-endian
// reads out of them.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vexo::modelfile {

// Opens `path` read-only and gives its length; -1 when it cannot be opened
// or is not a regular file. The caller closes the descriptor.
// Non-blocking: a FIFO at the path must not hang the load (it is refused).
inline int openWithLength(const char* path, size_t* length) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    return -1;
  }
  *length = static_cast<size_t>(st.st_size);
  return fd;
}

// Maps the whole file read-only and private and closes the descriptor
// either way: the mapping keeps the file alive. Null on failure.
inline const uint8_t* mapAndClose(int fd, size_t length) {
  void* map = length == 0 ? MAP_FAILED : ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  return map == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(map);
}

inline void unmap(const uint8_t* map, size_t length) {
  if (map != nullptr) ::munmap(const_cast<uint8_t*>(map), length);
}

// The file format is little-endian, as is every host the engine builds for.
inline uint32_t readU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline int32_t readI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline float readF32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

// The weight width a file's first 8 bytes name, for a format with one magic
// per width: 8 for `eightBit`, 4 for `fourBit`, 0 for anything else.
inline int32_t magicBits(const uint8_t* map, const char* eightBit, const char* fourBit) {
  if (std::memcmp(map, eightBit, 8) == 0) return 8;
  if (std::memcmp(map, fourBit, 8) == 0) return 4;
  return 0;
}

// Takes `count` floats at the cursor, advancing it; null when fewer bytes
// remain (divided, so a huge count cannot wrap).
inline const void* takeFloats(const uint8_t** cursor, const uint8_t* end, uint64_t count) {
  if (static_cast<uint64_t>(end - *cursor) / 4 < count) return nullptr;
  const void* p = *cursor;
  *cursor += 4 * count;
  return p;
}

}  // namespace vexo::modelfile
