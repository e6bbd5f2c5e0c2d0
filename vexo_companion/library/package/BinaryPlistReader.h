// A strict, bounded reader of the binary property-list format ("bplist00")
// for untrusted bytes.
//
// Not libplist's reader: libplist 2.2 builds a fresh copy of an object for
// every reference to it (a few hundred bytes of shared references expand to
// gigabytes), recurses once per nesting level without a bound (megabytes of
// nested arrays overflow the stack) and keeps only the low half of a 128-bit
// integer. This reader checks the object graph reachable from the top once,
// in time and memory linear in the input, and then hands out objects by
// number without building a tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::library {

class BinaryPlistReader {
 public:
  // An object number: an index into the list's offset table.
  using Object = std::uint64_t;

  enum class Kind { boolean, integer, real, date, data, string, array, dictionary };

  // Nesting deeper than this (the top object is level 1) is refused.
  static constexpr int kMaxDepth = 64;

  // Checks `bytes` and keeps a view of them: they must outlive the reader.
  // Throws PlistDecodingError unless `bytes` is one "bplist00" list whose
  // trailer and offset table are in bounds and whose objects reachable from
  // the top are all well formed and inside the object area: booleans,
  // integers of 1, 2, 4, 8 or 16 bytes, reals of 4 or 8, dates, data, ASCII
  // strings (bytes below 0x80), UTF-16 strings (no unpaired surrogate),
  // arrays and dictionaries whose references name existing objects. A
  // dictionary's keys must be strings free of NUL (libplist, which writes
  // our lists, cannot hold such a key). Null, fill, UID and set objects,
  // reference cycles and nesting past kMaxDepth are refused. Objects that
  // nothing reaches are not looked at. Whether a dictionary repeats a key is
  // left to the caller, which knows which dictionaries it reads.
  explicit BinaryPlistReader(std::string_view bytes);

  Object top() const { return top_; }
  Kind kind(Object object) const;

  // Each accessor requires `object` to be of its kind and throws
  // std::logic_error otherwise (a caller's fault, not the input's).
  bool boolean(Object object) const;
  // The value, or nullopt when it does not fit in 64 signed bits. One-,
  // two- and four-byte integers are unsigned, eight- and sixteen-byte ones
  // two's complement, as the format's writers use them.
  std::optional<std::int64_t> integer(Object object) const;
  // A view into the reader's bytes.
  std::string_view data(Object object) const;
  // The text as UTF-8.
  std::string string(Object object) const;
  // string(object) == utf8, decoding no more than utf8.size() units: the
  // cheap test for a known key, however long the stored text.
  bool equals(Object object, std::string_view utf8) const;
  // A dictionary's (key, value) pairs in stored order; every key is a
  // string object.
  std::vector<std::pair<Object, Object>> entries(Object dictionary) const;

 private:
  struct Header {
    Kind kind;
    std::size_t payload;  // offset of the bytes after the marker and length
    std::uint64_t count;  // bytes, UTF-16 units, items or entries; integer width
    bool utf16 = false;
  };

  std::uint64_t readUnsigned(std::size_t at, std::size_t width) const;
  std::size_t offsetOf(Object object) const;
  Header header(Object object) const;
  Header headerAt(std::size_t at) const;
  Object reference(std::size_t at) const;
  void check(Object object, int depth, std::vector<std::uint8_t>& states) const;
  std::string text(const Header& header) const;

  std::string_view bytes_;
  std::size_t offsetSize_ = 0;
  std::size_t refSize_ = 0;
  std::uint64_t objectCount_ = 0;
  Object top_ = 0;
  std::size_t tableOffset_ = 0;  // also the end of the object area
};

}  // namespace vexo::library
