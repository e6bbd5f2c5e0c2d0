#include "platform/Bundle.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "support/File.h"
#include "support/ProcessShared.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;

// Our tables hold a few thousand short strings; anything near this is not
// one of ours.
constexpr std::size_t kStringsTableLimit = 4 << 20;
constexpr std::string_view kTableName = "Localizable.strings";
constexpr std::string_view kLprojExtension = ".lproj";

// nullopt when the file is absent; an unreadable or malformed table counts
// as empty so one bad file never takes the whole interface down.
std::optional<std::map<std::string, std::string, std::less<>>> readTable(const fs::path& file) {
  std::optional<std::string> text;
  try {
    text = file::readFile(file, kStringsTableLimit);
  } catch (const std::system_error&) {
    return std::map<std::string, std::string, std::less<>>{};
  }
  if (!text) return std::nullopt;
  auto table = parseStringsTable(*text);
  if (!table) return std::map<std::string, std::string, std::less<>>{};
  return table;
}

fs::path defaultResourcesFolder() {
  if (const char* env = std::getenv("VEXO_RESOURCES_DIR"); env && *env) return env;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path installed =
        (exe.parent_path() / ".." / "share" / "vexo-companion" / "resources").lexically_normal();
    if (fs::is_directory(installed, ec)) return installed;
  }
  return VEXO_SOURCE_RESOURCES_DIR;
}

// A resource name names one entry of the folder, never a path elsewhere.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool isPlainExtension(std::string_view ext) {
  return ext.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A missing resources folder leaves every string at its default rather
// than failing every caller.
std::shared_ptr<const Bundle> openMainBundle() {
  const fs::path folder = defaultResourcesFolder();
  if (auto bundle = Bundle::open(folder)) return bundle;
  return Bundle::empty(folder);
}

auto& mainBundle() {
  static ProcessShared<const Bundle, std::shared_ptr<const Bundle> (*)()> instance(openMainBundle);
  return instance;
}

}  // namespace

std::shared_ptr<const Bundle> Bundle::main() { return mainBundle().get(); }

void Bundle::setMain(std::shared_ptr<const Bundle> bundle) { mainBundle().set(std::move(bundle)); }

std::shared_ptr<const Bundle> Bundle::empty(const fs::path& folder) {
  auto bundle = std::shared_ptr<Bundle>(new Bundle());
  bundle->folder_ = folder;
  return bundle;
}

std::shared_ptr<const Bundle> Bundle::open(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return nullptr;
  auto bundle = std::shared_ptr<Bundle>(new Bundle());
  bundle->folder_ = folder;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename().string();
    std::error_code typeError;
    if (name.size() <= kLprojExtension.size() || !name.ends_with(kLprojExtension) ||
        !it->is_directory(typeError)) {
      continue;
    }
    const std::string language = name.substr(0, name.size() - kLprojExtension.size());
    auto table = readTable(entry / kTableName);
    bundle->lprojTables_.emplace(language, table ? std::move(*table) : Table{});
    bundle->localizations_.push_back(language);
  }
  if (ec) return nullptr;
  std::sort(bundle->localizations_.begin(), bundle->localizations_.end());
  if (bundle->lprojTables_.empty()) bundle->ownTable_ = readTable(folder / kTableName);
  return bundle;
}

std::optional<fs::path> Bundle::url(std::string_view name, std::string_view ext) const {
  if (!isPlainName(name) || !isPlainExtension(ext)) return std::nullopt;
  std::string file(name);
  if (!ext.empty()) {
    file += '.';
    file += ext;
  }
  fs::path path = folder_ / file;
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  return path;
}

std::string Bundle::localizedString(std::string_view key, std::string_view defaultValue) const {
  if (const Table* table = preferredTable()) {
    if (auto it = table->find(key); it != table->end()) return it->second;
  }
  return std::string(defaultValue);
}

const Bundle::Table* Bundle::preferredTable() const {
  if (lprojTables_.empty()) return ownTable_ ? &*ownTable_ : nullptr;
  for (const std::string& language : preferredLanguages()) {
    if (auto it = lprojTables_.find(language); it != lprojTables_.end()) return &it->second;
  }
  if (auto it = lprojTables_.find("en"); it != lprojTables_.end()) return &it->second;
  return nullptr;
}

}  // namespace vexo
