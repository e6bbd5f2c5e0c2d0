#include "library/sync/RemoteFile.h"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/AppError.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "library/learned/SnapshotFolder.h"

namespace vexo {
namespace {

[[noreturn]] void throwInvalidManifest() {
  throw AppError(localizedString("invalidServerManifest", "Invalid server manifest."));
}

}  // namespace

RemoteFile RemoteFile::fromJson(const nlohmann::json& value) {
  RemoteFile file;
  file.path = value.at("path").get<std::string>();
  file.digest = value.at("digest").get<std::string>();
  const nlohmann::json& size = value.at("size");
  // get<int64_t> would quietly truncate a fraction and wrap a large
  // unsigned value.
  if (size.is_number_unsigned()) {
    if (size.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw nlohmann::json::type_error::create(302, "size is out of the 64-bit range", &size);
    }
  } else if (!size.is_number_integer()) {
    throw nlohmann::json::type_error::create(
        302, std::string("size must be an integer, but is ") + size.type_name(), &size);
  }
  file.size = size.get<std::int64_t>();
  return file;
}

std::map<std::string, RemoteFile> RemoteFile::manifest(std::string_view body, std::int64_t limit) {
  if (body.size() > kManifestByteLimit) throwInvalidManifest();
  std::vector<RemoteFile> entries;
  // The JSON library's own texts ("[json.exception.parse_error.101] ...")
  // mean nothing to a user; every undecodable manifest reads as invalid.
  try {
    const nlohmann::json document = nlohmann::json::parse(body);
    if (!document.is_array()) throwInvalidManifest();
    if (document.size() > kManifestEntryLimit) throwInvalidManifest();
    entries.reserve(document.size());
    for (const nlohmann::json& item : document) entries.push_back(fromJson(item));
  } catch (const nlohmann::json::exception&) {
    throwInvalidManifest();
  }

  std::map<std::string, RemoteFile> files;
  for (RemoteFile& entry : entries) {
    if (!SnapshotFolder::isSnapshotPath(entry.path) || entry.size < 1 || entry.size > limit ||
        !isSha256Hex(entry.digest) || files.contains(entry.path)) {
      throwInvalidManifest();
    }
    std::string path = entry.path;
    files.emplace(std::move(path), std::move(entry));
  }
  return files;
}

}  // namespace vexo
