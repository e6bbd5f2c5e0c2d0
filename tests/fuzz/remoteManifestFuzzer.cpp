// Feeds arbitrary bytes to the sync server's manifest decoder and checks
// what it accepts: within the entry cap, every path a one-level snapshot
// path, every size within the limit, every digest 64 lowercase hex digits
// (so it can go back in a header), no path twice. AppError is the only way
// to refuse; anything else, the JSON library's errors included, is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/AppError.h"
#include "foundation/Digest.h"
#include "library/sync/RemoteFile.h"
#include "library/learned/SnapshotFolder.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Small, so that sizes on either side of it turn up.
constexpr std::int64_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto files = vexo::RemoteFile::manifest(bytes, kLimit);
    require(bytes.size() <= vexo::RemoteFile::kManifestByteLimit);
    require(files.size() <= vexo::RemoteFile::kManifestEntryLimit);
    for (const auto& [path, file] : files) {
      require(path == file.path);
      require(vexo::SnapshotFolder::isSnapshotPath(path));
      require(path.find("..") == std::string_view::npos || path.find('/') < path.find(".."));
      require(file.size >= 1 && file.size <= kLimit);
      require(vexo::isSha256Hex(file.digest));
      require(file.digest.find_first_of("\r\n") == std::string::npos);
    }
  } catch (const vexo::AppError& error) {
    require(!error.message().empty());
  }
  return 0;
}
