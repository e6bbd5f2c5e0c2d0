#include "platform/net/CloudRecordFormat.h"

#include <charconv>
#include <limits>
#include <optional>
#include <variant>

#include "platform/CloudError.h"
#include "support/Uuid.h"

namespace vexo {
namespace {

constexpr std::string_view kMagicPrefix = "vexo-cloud-record ";

[[noreturn]] void damaged(const std::string& why) {
  throw CloudError(CloudError::kInternalError, "The WebDAV record is damaged: " + why + ".",
                   CloudError::Reason::kDamagedRecord);
}

// A server that writes a file in place serves it cut short while another
// device saves it: a change in progress, not damage.
[[noreturn]] void cutShort() {
  throw CloudError(CloudError::kServerRecordChanged,
                   "The WebDAV record is cut short: another device is saving it.",
                   CloudError::Reason::kRecordChanged);
}

[[noreturn]] void invalid(const std::string& why) {
  throw CloudError(CloudError::kInvalidArguments, why);
}

bool isSaveId(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Decimal digits without a leading zero (except "0" itself), in range.
std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseSigned(std::string_view text) {
  bool negative = !text.empty() && text[0] == '-';
  std::string_view digits = negative ? text.substr(1) : text;
  if (!parseUnsigned(digits) || (negative && digits == "0")) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits off the text before the first space; nullopt when there is none.
std::optional<std::string_view> takeWord(std::string_view& text) {
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view word = text.substr(0, space);
  text.remove_prefix(space + 1);
  return word;
}

// Hands out the header's lines, never looking past kMaxHeaderBytes.
class LineReader {
 public:
  explicit LineReader(std::string_view bytes)
      : window_(bytes.substr(0, CloudRecordFormat::kMaxHeaderBytes)),
        cutByLimit_(bytes.size() >= CloudRecordFormat::kMaxHeaderBytes) {}

  // The next line without its "\n".
  std::string_view next() {
    std::size_t end = window_.find('\n', offset_);
    if (end == std::string_view::npos) {
      if (!cutByLimit_) cutShort();
      damaged("the header is too long");
    }
    std::string_view line = window_.substr(offset_, end - offset_);
    offset_ = end + 1;
    return line;
  }
  std::size_t offset() const { return offset_; }

 private:
  std::string_view window_;
  bool cutByLimit_;
  std::size_t offset_ = 0;
};

// The value of a "<label> <value>" line.
std::string_view labelled(std::string_view line, std::string_view label) {
  if (line.size() <= label.size() || line.substr(0, label.size()) != label ||
      line[label.size()] != ' ') {
    damaged("expected the " + std::string(label) + " line");
  }
  return line.substr(label.size() + 1);
}

}  // namespace

std::string CloudRecordFormat::newSaveId() {
  std::string id;
  for (char c : makeUuid()) {
    if (c == '-') continue;
    id += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return id;
}

std::string CloudRecordFormat::encode(const CloudRecord& record,
                                      const std::map<std::string, std::string, std::less<>>& assets,
                                      std::string_view saveId) {
  record.validateForSave();
  if (!isSaveId(saveId)) invalid("invalid save id");
  std::string header(kMagic);
  header += "name " + record.recordName() + "\n";
  header += "type " + record.recordType() + "\n";
  header += "save " + std::string(saveId) + "\n";
  std::vector<const std::string*> bodies;
  for (const auto& [key, value] : record.fields()) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      header += "integer " + key + " " + std::to_string(*number) + "\n";
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      header += "text " + key + " " + std::to_string(text->size()) + " " + *text + "\n";
    } else {
      auto it = assets.find(key);
      if (it == assets.end()) invalid("no bytes for asset field " + key);
      header += "asset " + key + " " + std::to_string(it->second.size()) + "\n";
      bodies.push_back(&it->second);
    }
    if (header.size() > kMaxHeaderBytes) invalid("the fields of " + record.recordName() + " are too large");
  }
  header += "end\n";
  if (header.size() > kMaxHeaderBytes) invalid("the fields of " + record.recordName() + " are too large");
  std::size_t total = header.size();
  for (const std::string* body : bodies) total += body->size();
  std::string bytes;
  bytes.reserve(total);
  bytes += header;
  for (const std::string* body : bodies) bytes += *body;
  return bytes;
}

CloudRecordFormat::Header CloudRecordFormat::parseHeader(std::string_view bytes) {
  LineReader lines(bytes);
  std::string_view magic = lines.next();
  if (magic != kMagic.substr(0, kMagic.size() - 1)) {
    if (magic.substr(0, kMagicPrefix.size()) == kMagicPrefix) {
      throw CloudError(CloudError::kInternalError,
                       "The WebDAV record was written by a newer version of vexo-companion.",
                       CloudError::Reason::kNewerRecordFormat);
    }
    damaged("it is no vexo-companion record");
  }
  std::string_view name = labelled(lines.next(), "name");
  if (!CloudRecord::isValidName(name)) damaged("invalid record name");
  std::string_view type = labelled(lines.next(), "type");
  if (!CloudRecord::isValidKey(type)) damaged("invalid record type");
  std::string_view saveId = labelled(lines.next(), "save");
  if (!isSaveId(saveId)) damaged("invalid save id");

  Header header{CloudRecord(std::string(type), std::string(name)), {}, std::string(saveId), 0, 0};
  std::uint64_t assetBytes = 0;
  std::string previousKey;
  for (;;) {
    std::string_view line = lines.next();
    if (line == "end") break;
    std::optional<std::string_view> kind = takeWord(line);
    std::optional<std::string_view> key = kind ? takeWord(line) : std::nullopt;
    if (!key || !CloudRecord::isValidKey(*key)) damaged("invalid field line");
    // Strictly increasing keys: sorted, and each key once.
    if (!previousKey.empty() && *key <= previousKey) damaged("fields out of order or repeated");
    previousKey = std::string(*key);
    if (*kind == "integer") {
      std::optional<std::int64_t> value = parseSigned(line);
      if (!value) damaged("invalid integer field " + previousKey);
      header.record.set(previousKey, *value);
    } else if (*kind == "text") {
      std::optional<std::string_view> length = takeWord(line);
      std::optional<std::uint64_t> size = length ? parseUnsigned(*length) : std::nullopt;
      if (!size || *size != line.size() || !CloudRecord::isValidText(line)) {
        damaged("invalid text field " + previousKey);
      }
      header.record.set(previousKey, std::string(line));
    } else if (*kind == "asset") {
      std::optional<std::uint64_t> size = parseUnsigned(line);
      if (!size || *size > std::numeric_limits<std::uint64_t>::max() - assetBytes) {
        damaged("invalid asset field " + previousKey);
      }
      assetBytes += *size;
      header.assets.emplace_back(previousKey, *size);
    } else {
      damaged("unknown field type");
    }
  }
  header.size = lines.offset();
  if (assetBytes > std::numeric_limits<std::uint64_t>::max() - header.size) damaged("assets too large");
  header.totalSize = header.size + assetBytes;
  return header;
}

}  // namespace vexo
