#include "platform/CloudRecord.h"

#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/CloudError.h"
#include "support/File.h"
#include "support/Text.h"

namespace vexo {
namespace {

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

const CloudValue* CloudRecord::field(std::string_view key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? nullptr : &it->second;
}

void CloudRecord::validateForSave() const {
  // The name may be anything a caller passed: it is left out of the message.
  if (!isValidName(name_)) throw CloudError(CloudError::kInvalidArguments, "invalid record name");
  if (!isValidKey(type_)) {
    throw CloudError(CloudError::kInvalidArguments, "invalid record type for " + name_);
  }
  for (const auto& [key, value] : fields_) {
    if (!isValidKey(key)) {
      throw CloudError(CloudError::kInvalidArguments, "invalid field key in " + name_);
    }
    const auto* text = std::get_if<std::string>(&value);
    if (text && !isValidText(*text)) {
      throw CloudError(CloudError::kInvalidArguments,
                       "field " + key + " of " + name_ + " holds a control character or ill-formed UTF-8");
    }
  }
}

std::map<std::string, std::string, std::less<>> CloudRecord::readAssetFiles() const {
  std::map<std::string, std::string, std::less<>> assets;
  for (const auto& [key, value] : fields_) {
    const auto* asset = std::get_if<CloudAsset>(&value);
    if (!asset) continue;
    // The caller bounds what it saves; its own file is not limited here.
    std::optional<std::string> bytes =
        file::readFile(asset->file, std::numeric_limits<std::size_t>::max());
    if (!bytes) {
      throw std::system_error(ENOENT, std::generic_category(), "read " + asset->file.string());
    }
    assets.emplace(key, std::move(*bytes));
  }
  return assets;
}

bool CloudRecord::isValidName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (!isAsciiLetter(name[0]) && !isAsciiDigit(name[0]) && name[0] != '_') return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

bool CloudRecord::isValidKey(std::string_view key) {
  if (key.empty() || key.size() > 255 || !isAsciiLetter(key[0])) return false;
  for (char c : key) {
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

bool CloudRecord::isValidText(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return text::isValidUtf8(text);
}

}  // namespace vexo
