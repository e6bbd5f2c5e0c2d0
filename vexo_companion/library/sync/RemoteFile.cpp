#include "library/sync/RemoteFile.h"

#include <cmath>
#include <cstdint>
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

// The size as a whole number, whatever its JSON spelling: 10, 10.0 and
// 1e1 are one value, as any JSON decoder of the server's language reads
// them. get<int64_t> alone would quietly truncate a fraction and wrap a
// large unsigned value.
std::int64_t integralSize(const nlohmann::json& size) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (size.is_number_unsigned()) {
    if (size.get<std::uint64_t>() > kMax) {
      throw nlohmann::json::type_error::create(302, "size is out of the 64-bit range", &size);
    }
    return static_cast<std::int64_t>(size.get<std::uint64_t>());
  }
  if (size.is_number_integer()) return size.get<std::int64_t>();
  if (size.is_number_float()) {
    const double value = size.get<double>();
    // 2^63 is the first double past the range; every double below it that
    // has no fraction converts exactly.
    constexpr double kEnd = 9223372036854775808.0;
    if (std::isfinite(value) && std::trunc(value) == value && value >= -kEnd && value < kEnd) {
      return static_cast<std::int64_t>(value);
    }
    throw nlohmann::json::type_error::create(302, "size is not a whole 64-bit number", &size);
  }
  throw nlohmann::json::type_error::create(
      302, std::string("size must be a number, but is ") + size.type_name(), &size);
}

}  // namespace

RemoteFile RemoteFile::fromJson(const nlohmann::json& value) {
  RemoteFile file;
  file.path = value.at("path").get<std::string>();
  file.digest = value.at("digest").get<std::string>();
  file.size = integralSize(value.at("size"));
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
