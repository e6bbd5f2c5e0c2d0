#include "foundation/RimeInstallation.h"

#include <pwd.h>
#include <unistd.h>

#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/LocalizedMessages.h"
#include "yaml/YamlDecode.h"
#include "yaml/YamlParser.h"
#include "platform/Locations.h"
#include "support/File.h"
#include "support/Text.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

// Settings files are a few lines; the cap keeps a runaway file out of memory.
constexpr std::size_t kSettingsLimit = 1 << 20;

// "~" and "~/x" name the home folder, "~user/x" that user's home folder.
std::string expandTilde(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  std::size_t slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  if (user.empty()) return locations::home().string() + rest;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + rest;
  }
  return path;  // an unknown user: the text stays as written
}

fs::path standardized(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The "sync_dir" of a settings text, or nullopt when it has none. Throws
// when the text is not a settings record.
std::optional<std::string> syncDirSetting(const std::string& text) {
  if (!text::isValidUtf8(text)) throw std::runtime_error("not UTF-8");
  std::optional<YamlNode> root = parseYAML(text);
  // An empty file holds no settings.
  if (!root || root->isNull()) return std::nullopt;
  if (!root->isMapping()) throw std::runtime_error("not a mapping");
  return yaml::decodeChild<std::string>(*root, "sync_dir");
}

}  // namespace

RimeInstallation::RimeInstallation(std::string name, fs::path dataDirectory,
                                   bool canExportWithSquirrel)
    : name(std::move(name)),
      dataDirectory(std::move(dataDirectory)),
      canExportWithSquirrel(canExportWithSquirrel) {
  const fs::path defaultSync = this->dataDirectory / "sync";
  const fs::path settingsFile = this->dataDirectory / "installation.yaml";
  std::optional<std::string> syncDir;
  try {
    std::optional<std::string> text = file::readFile(settingsFile, kSettingsLimit);
    if (!text) {
      syncDirectory = defaultSync;
      return;
    }
    syncDir = syncDirSetting(*text);
  } catch (const std::exception&) {
    detectionError = localizedSyncFolderUnreadableMessage(settingsFile.string());
    return;
  }
  if (!syncDir || syncDir->empty()) {
    syncDirectory = defaultSync;
    return;
  }
  fs::path configured(expandTilde(*syncDir));
  syncDirectory = standardized(configured.is_absolute() ? configured
                                                        : this->dataDirectory / configured);
}

std::optional<InputMethodBundle> RimeInstallation::squirrelApplicationURL() {
  return InputMethodBundle::find();
}

std::vector<RimeInstallation> RimeInstallation::detect() {
  std::vector<RimeInstallation> found;
  const fs::path rimeFolder = locations::rimeUserFolder();
  if (squirrelApplicationURL()) {
    found.emplace_back("Fcitx5", rimeFolder, true);
  } else {
    std::error_code ignored;
    if (fs::is_directory(rimeFolder, ignored)) found.emplace_back("Rime", rimeFolder, false);
  }
  return found;
}

}  // namespace vexo
