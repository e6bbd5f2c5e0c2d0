// Assembles binary property lists byte by byte, for tests that need lists no
// ordinary writer produces: broken trailers, odd widths, shared objects.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::test {

inline std::string bigEndian(std::uint64_t value, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// One object: its marker byte and the bytes after it.
inline std::string plistObject(std::uint8_t marker, std::string_view payload = {}) {
  return static_cast<char>(marker) + std::string(payload);
}

// A run of one-byte object references.
inline std::string plistRefs(std::initializer_list<int> objects) {
  std::string out;
  for (int o : objects) out += static_cast<char>(o);
  return out;
}

// The marker (and length object, from 15 on) of a sized object.
inline std::string plistSized(std::uint8_t kind, std::uint64_t count) {
  if (count < 15) return std::string(1, static_cast<char>(kind | count));
  return std::string(1, static_cast<char>(kind | 0x0F)) + plistObject(0x13, bigEndian(count, 8));
}

// A list of raw objects; the trailer's fields can be overridden to break it.
struct BinaryPlist {
  BinaryPlist() = default;
  explicit BinaryPlist(std::vector<std::string> objects) : objects(std::move(objects)) {}

  std::vector<std::string> objects;
  std::uint64_t top = 0;
  int refSize = 1;
  int offsetSize = 1;
  std::optional<std::uint64_t> count;
  std::optional<std::uint64_t> tableOffset;
  std::optional<std::uint64_t> firstOffset;

  std::string build() const {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& o : objects) {
      offsets.push_back(out.size());
      out += o;
    }
    if (firstOffset) offsets.at(0) = *firstOffset;
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets) out += bigEndian(offset, offsetSize);
    out += std::string(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    out += bigEndian(count.value_or(objects.size()), 8);
    out += bigEndian(top, 8);
    out += bigEndian(tableOffset.value_or(table), 8);
    return out;
  }
};

// A version-1 library document whose `files` files ("f0.txt", "f1.txt",
// ...; at most 200) all refer to one record holding `dataSize` bytes of
// "x": the list holds the bytes once, the library they describe `files`
// times.
inline std::string sharedDataDocument(int files, std::size_t dataSize) {
  BinaryPlist plist;
  plist.offsetSize = 4;
  const int firstName = 12;
  plist.objects = {
      plistObject(0xD3, plistRefs({1, 2, 3, 4, 5, 6})),
      plistObject(0x57, "version"),
      plistObject(0x52, "id"),
      plistObject(0x55, "files"),
      plistObject(0x10, "\x01"),
      plistSized(0x50, 36) + "E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
      "",  // the files dictionary, below
      plistObject(0x54, "data"),
      plistObject(0x57, "bundled"),
      plistObject(0xD2, plistRefs({7, 8, 10, 11})),
      plistSized(0x40, dataSize) + std::string(dataSize, 'x'),
      plistObject(0x08),
  };
  std::string refs;
  for (int i = 0; i < files; ++i) {
    refs += static_cast<char>(firstName + i);
    const std::string name = "f" + std::to_string(i) + ".txt";
    plist.objects.push_back(plistSized(0x50, name.size()) + name);
  }
  refs += std::string(files, static_cast<char>(9));
  plist.objects[6] = plistSized(0xD0, files) + refs;
  return plist.build();
}

}  // namespace vexo::test
