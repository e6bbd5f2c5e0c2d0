#include "foundation/RimeDeployment.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <system_error>

#include "support/UniqueFd.h"
#include "yaml/YamlDecode.h"
#include "yaml/YamlReader.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Clock = std::chrono::steady_clock;

// Rechecked at least this often while waiting: "under way" also ends by
// the passing of time (a deployment that stopped writing).
constexpr std::chrono::milliseconds kRecheck{500};

constexpr std::uint32_t kEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                                  IN_MOVED_FROM | IN_ATTRIB | IN_ONLYDIR;

// user.yaml's "var/last_build_time"; 0 when there is none (no deployment
// has finished in this folder) or it cannot be read.
std::int64_t lastBuildTime(const fs::path& rimeFolder) {
  try {
    const std::optional<YamlNode> root = readYAMLNode(rimeFolder / "user.yaml");
    const YamlNode* var = root ? root->lookup("var") : nullptr;
    if (!var) return 0;
    return yaml::decodeChild<std::int64_t>(*var, "last_build_time").value_or(0);
  } catch (const std::exception&) {
    // Being rewritten, or not librime's: no record.
    return 0;
  }
}

// The newest modification time (whole seconds) among the entries of
// "build", or nullopt when it has none.
std::optional<std::time_t> newestBuildWrite(const fs::path& rimeFolder) {
  std::optional<std::time_t> newest;
  std::error_code error;
  for (fs::directory_iterator it(rimeFolder / "build", error), end; !error && it != end; it.increment(error)) {
    struct stat status{};
    if (::lstat(it->path().c_str(), &status) != 0) continue;
    newest = std::max(newest.value_or(status.st_mtim.tv_sec), status.st_mtim.tv_sec);
  }
  return newest;
}

}  // namespace

bool RimeDeployment::underWay(const fs::path& rimeFolder) {
  const std::optional<std::time_t> written = newestBuildWrite(rimeFolder);
  if (!written) return false;
  // A record in the same second as the last write covers it: librime takes
  // its time after writing.
  if (*written <= lastBuildTime(rimeFolder)) return false;
  return std::time(nullptr) - *written < kQuietLimit.count();
}

bool RimeDeployment::waitUntilDone(const fs::path& rimeFolder, std::chrono::milliseconds bound,
                                   std::stop_token stop) {
  const auto deadline = Clock::now() + bound;
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  bool watchingBuild = false;
  for (;;) {
    if (inotify) {
      // The folder's watch tells when "build" appears; the build folder's
      // when librime writes there (user.yaml, the record, is in the folder).
      if (!watchingBuild) {
        ::inotify_add_watch(inotify.get(), rimeFolder.c_str(), kEvents);
        watchingBuild = ::inotify_add_watch(inotify.get(), (rimeFolder / "build").c_str(), kEvents) >= 0;
      }
    }
    if (!underWay(rimeFolder)) return true;
    if (stop.stop_requested()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int timeout = static_cast<int>(std::min(left, kRecheck).count());
    if (!inotify) {
      ::poll(nullptr, 0, timeout);
      continue;
    }
    pollfd p{inotify.get(), POLLIN, 0};
    if (::poll(&p, 1, timeout) > 0) {
      // What changed does not matter: the check reads the folder again.
      alignas(inotify_event) char buffer[4096];
      while (::read(inotify.get(), buffer, sizeof buffer) > 0) {
      }
    }
  }
}

}  // namespace vexo
