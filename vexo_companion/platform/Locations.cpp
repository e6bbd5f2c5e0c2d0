#include "platform/Locations.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifndef VEXO_MULTIARCH
#define VEXO_MULTIARCH "x86_64-linux-gnu"
#endif

namespace vexo::locations {
namespace fs = std::filesystem;
namespace {

// A variable's value when it is an absolute path. Relative values are
// ignored, as the XDG base directory rules require.
std::optional<fs::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

fs::path passwordHome() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "getpwuid_r");
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
      throw std::system_error(ENOENT, std::generic_category(), "no home folder");
    }
    return fs::path(found->pw_dir);
  }
}

}  // namespace

fs::path home() {
  if (auto env = absoluteEnv("HOME")) return *env;
  return passwordHome();
}

fs::path configHome() {
  if (auto env = absoluteEnv("XDG_CONFIG_HOME")) return *env;
  return home() / ".config";
}

fs::path cachesFolder() {
  if (auto env = absoluteEnv("XDG_CACHE_HOME")) return *env;
  return home() / ".cache";
}

fs::path applicationSupportFolder() {
  if (auto env = absoluteEnv("XDG_DATA_HOME")) return *env;
  return home() / ".local" / "share";
}

fs::path rimeUserFolder() { return applicationSupportFolder() / "fcitx5" / "rime"; }

fs::path rimePluginFolder() { return fs::path("/usr/lib") / VEXO_MULTIARCH / "rime-plugins"; }

fs::path rimeSharedDataFolder() { return "/usr/share/rime-data"; }

}  // namespace vexo::locations
