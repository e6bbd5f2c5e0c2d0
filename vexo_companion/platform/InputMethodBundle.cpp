#include "platform/InputMethodBundle.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/Locations.h"

namespace fs = std::filesystem;

namespace vexo {

std::optional<InputMethodBundle> InputMethodBundle::find() {
  const char* env = std::getenv("XDG_DATA_DIRS");
  std::string_view dirs = env && *env ? env : "/usr/local/share:/usr/share";
  while (!dirs.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // Relative entries are invalid by the XDG rules and ignored.
    if (dir.empty() || dir.front() != '/') continue;
    fs::path addon = fs::path(dir) / "fcitx5/addon/rime.conf";
    std::error_code ignored;
    if (fs::exists(addon, ignored)) return InputMethodBundle(addon);
  }
  return std::nullopt;
}

fs::path InputMethodBundle::luaPlugin() const {
  return locations::rimePluginFolder() / "librime-lua.so";
}

fs::path InputMethodBundle::sharedSupport() const { return locations::rimeSharedDataFolder(); }

}  // namespace vexo
