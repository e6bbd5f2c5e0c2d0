// One record of a cloud store: a name, a type, typed fields and the server's
// change tag of the version it was read from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vexo {

// A field holding a file's bytes. On save the store reads the file at
// `file`; a record from a whole fetch names a private temporary file that
// the record owns (see CloudRecord::keepAlive).
struct CloudAsset {
  std::filesystem::path file;
  bool operator==(const CloudAsset&) const = default;
};

using CloudValue = std::variant<std::int64_t, std::string, CloudAsset>;

// A value type; copies share the downloaded asset files, which go away with
// the last copy. Not thread-safe: one thread at a time per object.
class CloudRecord {
 public:
  CloudRecord(std::string recordType, std::string recordName)
      : type_(std::move(recordType)), name_(std::move(recordName)) {}

  const std::string& recordType() const { return type_; }
  const std::string& recordName() const { return name_; }

  // The server's tag of the version this record was fetched as or saved
  // as; nullopt for a record made here, and after a save whose reply did not
  // name the new tag (a later fetch reads it). Saving a record with a tag
  // succeeds only while the server still holds that version; saving one
  // without a tag succeeds only when the server has no record of its name.
  const std::optional<std::string>& changeTag() const { return changeTag_; }
  void setChangeTag(std::optional<std::string> tag) { changeTag_ = std::move(tag); }

  // The server's time of the last save, seconds since 1970, when it said.
  std::optional<std::int64_t> modificationTime() const { return modificationTime_; }
  void setModificationTime(std::optional<std::int64_t> time) { modificationTime_ = time; }

  // Fields by key, in key order. A save stores exactly these: a field that
  // a metadata fetch left out (the assets) is gone from the server unless
  // it is set again before the save.
  const std::map<std::string, CloudValue, std::less<>>& fields() const { return fields_; }
  const CloudValue* field(std::string_view key) const;
  void set(std::string key, CloudValue value) { fields_.insert_or_assign(std::move(key), std::move(value)); }

  // For stores, before a save: throws CloudError kInvalidArguments unless
  // the name, the type, every key and every text value pass the checks
  // below.
  void validateForSave() const;
  // For stores, before a save: the bytes of every asset field's file, by
  // key. Throws std::system_error when a file cannot be read (ENOENT when
  // it is gone).
  std::map<std::string, std::string, std::less<>> readAssetFiles() const;

  // For stores: ties `owner` (the temporary file of a downloaded asset) to
  // this record and its copies.
  void keepAlive(std::shared_ptr<const void> owner) { owned_.push_back(std::move(owner)); }

  // Record names and the container's name are path components on a server:
  // 1 to 255 of A-Z a-z 0-9 _ . -, starting with a letter, digit or "_"
  // (so never "." or "..", never a hidden file). Record types and field
  // keys: 1 to 255 of A-Z a-z 0-9 _, starting with a letter.
  static bool isValidName(std::string_view name);
  static bool isValidKey(std::string_view key);
  // Text values: well-formed UTF-8 without control characters (no line
  // breaks: a store may keep fields as lines).
  static bool isValidText(std::string_view text);

 private:
  std::string type_;
  std::string name_;
  std::optional<std::string> changeTag_;
  std::optional<std::int64_t> modificationTime_;
  std::map<std::string, CloudValue, std::less<>> fields_;
  std::vector<std::shared_ptr<const void>> owned_;
};

}  // namespace vexo
