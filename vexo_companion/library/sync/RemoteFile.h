// One entry of the sync server's manifest ("GET v1/files": a JSON array of
// {"path", "digest", "size"} objects), and the decoding and checking of a
// whole manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vexo {

// A plain value; any thread.
struct RemoteFile {
  std::string path;    // snapshot path below the sync folder: folder "/" file name
  std::string digest;  // lowercase hex SHA-256 of the stored bytes
  std::int64_t size = 0;

  // Bounds on what a manifest may hold; a real one lists a few snapshots
  // per device, each entry well under 400 bytes.
  static constexpr std::size_t kManifestByteLimit = 2 * 1024 * 1024;
  static constexpr std::size_t kManifestEntryLimit = 4096;

  // Decodes one entry: a JSON object whose "path" and "digest" are strings
  // and whose "size" is a whole number within the signed 64-bit range,
  // however it is written (10, 10.0, 1e1); other keys are ignored.
  // Throws the JSON library's error (nlohmann::json::exception: type_error
  // for a wrong type, out_of_range for a missing key). Checks no content.
  static RemoteFile fromJson(const nlohmann::json& value);

  // The manifest body `body` as a map from path to entry. In order:
  // - a body over kManifestByteLimit bytes, not JSON, not an array, or an
  //   entry fromJson refuses: AppError "Invalid server manifest.";
  // - more than kManifestEntryLimit entries, or, checked entry by entry in
  //   array order, a path that is not a snapshot path ("<folder>/<name>
  //   .userdb.txt", see library::isLearnedPath), a size outside 1...`limit`,
  //   a digest that is not 64 lowercase hex digits (it goes back to the
  //   server in a request header) or a path that an earlier entry had:
  //   AppError "Invalid server manifest.".
  // Any thread.
  static std::map<std::string, RemoteFile> manifest(std::string_view body, std::int64_t limit);

  friend bool operator==(const RemoteFile&, const RemoteFile&) = default;
};

}  // namespace vexo
