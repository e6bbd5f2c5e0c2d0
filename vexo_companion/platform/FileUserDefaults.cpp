#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/StoredUserDefaults.h"
#include "support/File.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Settings are a few kilobytes; the cap keeps a runaway file from being
// read whole at start-up.
constexpr std::size_t kFileLimit = 16 << 20;
// Deep nesting is never a setting, and json's writer recurses.
constexpr int kMaxDepth = 64;

// The members of a JSON object text, or nullopt when the text is anything
// else. Null members are dropped: null means "absent" to the store.
std::optional<StoredUserDefaults::Values> parseObject(const std::string& text) {
  bool tooDeep = false;
  const json::parser_callback_t limitDepth = [&tooDeep](int depth, json::parse_event_t, json&) {
    if (depth > kMaxDepth) tooDeep = true;
    return !tooDeep;
  };
  json parsed = json::parse(text, limitDepth, /*allow_exceptions=*/false);
  if (tooDeep || parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  StoredUserDefaults::Values values;
  for (auto& [key, item] : parsed.items()) {
    if (!item.is_null()) values.emplace(key, std::move(item));
  }
  return values;
}

// Moves an unusable file out of the way so that the next save does not
// destroy what a person might still want to recover.
void setAside(const fs::path& file) {
  std::error_code ignored;
  fs::rename(file, fs::path(file.string() + ".corrupt"), ignored);
}

StoredUserDefaults::Values load(const fs::path& file) {
  std::optional<std::string> text;
  try {
    text = file::readFile(file, kFileLimit);
  } catch (const std::system_error& error) {
    if (error.code() == std::errc::file_too_large) setAside(file);
    // Unreadable for another reason (permissions, a folder): start empty and
    // let the first save report the problem.
    return {};
  }
  if (!text) return {};
  auto values = parseObject(*text);
  if (!values) {
    setAside(file);
    return {};
  }
  return std::move(*values);
}

class FileUserDefaults final : public StoredUserDefaults {
 public:
  explicit FileUserDefaults(fs::path file)
      : StoredUserDefaults(load(file)), file_(std::move(file)) {}

 protected:
  void save(const Values& values) override {
    json object = json::object();
    for (const auto& [key, item] : values) object[key] = item;
    // Replace bad UTF-8 rather than fail: a stray byte in one string must
    // not make every later change unsavable.
    std::string text = object.dump(2, ' ', false, json::error_handler_t::replace);
    text += '\n';
    file::createPrivateFolders(file_.parent_path());
    file::writeFileAtomically(file_, text, 0600);
  }

 private:
  const fs::path file_;
};

}  // namespace

std::shared_ptr<UserDefaults> makeFileUserDefaults(const fs::path& file) {
  return std::make_shared<FileUserDefaults>(file);
}

}  // namespace vexo
