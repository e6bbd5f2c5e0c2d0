#include "library/package/LibraryDocumentPlist.h"

#include <plist/plist.h>

#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "foundation/AppError.h"
#include "foundation/LocalizedMessages.h"
#include "library/package/BinaryPlistReader.h"
#include "library/package/PlistDecodingError.h"
#include "support/Text.h"
#include "support/Uuid.h"

namespace vexo::library {
namespace {

using Object = BinaryPlistReader::Object;
using Kind = BinaryPlistReader::Kind;

// ---- writing ----

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct BinDeleter {
  void operator()(char* bytes) const { plist_to_bin_free(bytes); }
};

// An upper bound of the list's length: every byte of data once (libplist
// writes each data node on its own), a path at most twice (UTF-16 of UTF-8),
// and generous room for markers, references and offsets.
std::uint64_t worstCaseLength(std::string_view id, const FilesMap& files) {
  std::uint64_t total = 1024 + id.size();
  for (const auto& [path, file] : files) total += file.data.size() + 2 * path.size() + 128;
  return total;
}

// ---- reading ----

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::boolean: return "a Boolean";
    case Kind::integer: return "an integer";
    case Kind::real: return "a real number";
    case Kind::date: return "a date";
    case Kind::data: return "data";
    case Kind::string: return "a string";
    case Kind::array: return "an array";
    case Kind::dictionary: return "a dictionary";
  }
  return "an unknown value";
}

// Where a value sits, for the error texts: ("files", "a.yaml", "data").
std::string codingPath(std::initializer_list<std::string_view> keys) {
  if (keys.size() == 0) return "";
  std::string out = " (coding path:";
  const char* separator = " ";
  for (std::string_view key : keys) {
    out += separator;
    out += '"';
    out += key;
    out += '"';
    separator = ", ";
  }
  return out + ")";
}

class Decoder {
 public:
  explicit Decoder(const BinaryPlistReader& reader) : reader_(reader) {}

  // The values of the named keys of a record, in the order asked; every key
  // is required and may appear once. `where` is the record's coding path.
  template <std::size_t N>
  std::array<Object, N> record(Object dictionary, const std::array<std::string_view, N>& names,
                               std::initializer_list<std::string_view> where) const {
    expect(dictionary, Kind::dictionary, "Dictionary", where);
    std::array<std::optional<Object>, N> found;
    for (const auto& [key, value] : reader_.entries(dictionary)) {
      for (std::size_t i = 0; i < N; ++i) {
        if (!reader_.equals(key, names[i])) continue;
        // Readers differ on which of two equal keys wins; refuse to guess.
        if (found[i]) {
          throw PlistDecodingError("Duplicate key \"" + std::string(names[i]) + "\"" +
                                   codingPath(where) + ".");
        }
        found[i] = value;
      }
    }
    std::array<Object, N> values{};
    for (std::size_t i = 0; i < N; ++i) {
      if (!found[i]) {
        throw PlistDecodingError("No value associated with key \"" + std::string(names[i]) +
                                 "\"" + codingPath(where) + ".");
      }
      values[i] = *found[i];
    }
    return values;
  }

  void expect(Object object, Kind kind, std::string_view type,
              std::initializer_list<std::string_view> where) const {
    const Kind actual = reader_.kind(object);
    if (actual == kind) return;
    throw PlistDecodingError("Expected to decode " + std::string(type) + " but found " +
                             std::string(describe(actual)) + " instead" + codingPath(where) + ".");
  }

 private:
  const BinaryPlistReader& reader_;
};

}  // namespace

std::string encodeDocumentPlist(std::int64_t version, std::string_view id, const FilesMap& files) {
  if (!isUuid(id)) throw std::invalid_argument("library document id is not a UUID");
  for (const auto& entry : files) {
    const std::string& path = entry.first;
    if (path.find('\0') != std::string::npos || !text::isValidUtf8(path)) {
      throw std::invalid_argument("library path holds NUL or is not UTF-8");
    }
  }
  if (worstCaseLength(id, files) > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("library document too large for a property list");
  }

  PlistPtr root(plist_new_dict());
  // libplist writes integers from their 64-bit pattern; a negative value
  // becomes an eight-byte integer, which readers take as signed.
  plist_dict_set_item(root.get(), "version", plist_new_uint(static_cast<std::uint64_t>(version)));
  plist_dict_set_item(root.get(), "id", plist_new_string(std::string(id).c_str()));
  plist_t filesNode = plist_new_dict();
  plist_dict_set_item(root.get(), "files", filesNode);  // root owns it from here
  for (const auto& [path, file] : files) {
    plist_t entry = plist_new_dict();
    plist_dict_set_item(entry, "data", plist_new_data(file.data.data(), file.data.size()));
    plist_dict_set_item(entry, "bundled", plist_new_bool(file.bundled ? 1 : 0));
    plist_dict_set_item(filesNode, path.c_str(), entry);
  }

  char* raw = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &raw, &length);
  std::unique_ptr<char, BinDeleter> bytes(raw);
  if (!bytes) throw std::bad_alloc();
  return std::string(bytes.get(), length);
}

std::string encodeDocumentPlist(const LibraryDocument& document) {
  return encodeDocumentPlist(document.version, document.id, document.files);
}

LibraryDocument decodeDocumentPlist(std::string_view plist, std::uint64_t contentLimit) {
  const BinaryPlistReader reader(plist);
  const Decoder decoder(reader);
  static constexpr std::array<std::string_view, 3> kDocumentKeys = {"version", "id", "files"};
  static constexpr std::array<std::string_view, 2> kFileKeys = {"data", "bundled"};

  const auto [version, id, files] = decoder.record(reader.top(), kDocumentKeys, {});
  LibraryDocument document;

  decoder.expect(version, Kind::integer, "Int64", {"version"});
  const std::optional<std::int64_t> number = reader.integer(version);
  if (!number) {
    throw PlistDecodingError("Parsed property list number does not fit in Int64" +
                             codingPath({"version"}) + ".");
  }
  document.version = *number;

  decoder.expect(id, Kind::string, "UUID", {"id"});
  document.id = reader.string(id);
  if (!isUuid(document.id)) {
    throw PlistDecodingError("Attempted to decode UUID from invalid UUID string" +
                             codingPath({"id"}) + ".");
  }

  decoder.expect(files, Kind::dictionary, "Dictionary<String, LibraryFile>", {"files"});
  // Several paths may name one record; each record is read once, so a
  // shared record with many keys costs its size once, not once per path.
  std::unordered_map<Object, std::pair<std::string_view, bool>> records;
  std::uint64_t contentBytes = 0;
  for (const auto& [key, value] : reader.entries(files)) {
    const std::string path = reader.string(key);
    auto known = records.find(value);
    if (known == records.end()) {
      const auto [data, bundled] = decoder.record(value, kFileKeys, {"files", path});
      decoder.expect(data, Kind::data, "Data", {"files", path, "data"});
      decoder.expect(bundled, Kind::boolean, "Bool", {"files", path, "bundled"});
      known = records.emplace(value, std::pair(reader.data(data), reader.boolean(bundled))).first;
    }
    const auto [bytes, bundled] = known->second;
    // Checked before copying: shared records let a small list name far
    // more content than it holds.
    if (bytes.size() > contentLimit - contentBytes) {
      throw DocumentContentTooLarge("library document content exceeds its limit");
    }
    contentBytes += bytes.size();
    const bool inserted =
        document.files.try_emplace(path, LibraryFile{std::string(bytes), bundled}).second;
    if (!inserted) throw AppError(localizedInvalidResourceMessage(path));
  }
  return document;
}

}  // namespace vexo::library
