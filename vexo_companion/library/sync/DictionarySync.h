// Learned-word sync with the sync server: one value per run describing the
// server, the user's sync key and the sync folder, the checks every snapshot
// passes between the folder and the server, the one request routine, and
// the run itself.
//
// Server API, below the server address: GET "v1/files" (the manifest, a
// JSON array of {"path", "digest", "size"}, see RemoteFile), GET and PUT
// "v1/files/<folder>/<name>.userdb.txt"; every request carries
// "Authorization: Bearer <key>", uploads "X-Base-Digest" (the digest the
// upload replaces, or "new"). The server answers 401 to a key it does not
// accept and 409 to an upload whose base is stale. Redirects are never
// followed; HTTPS only, plain HTTP only for the loopback hosts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vexo {

class BundleInfo;
class HttpClient;
class UserDefaults;

// Built field by field for one use. Its operations read the fields and
// never change them; each may run on any thread (run() blocks its caller).
struct DictionarySync {
  std::string server;          // base address; requests go below it
  std::string key;             // the sync key: 64 lowercase hex digits
  std::filesystem::path root;  // the sync folder
  std::int64_t limit = 0;      // largest snapshot in bytes; callers pass 8388608
  // The client requests go through; null: HttpClient::shared().
  std::shared_ptr<HttpClient> http;
  // Where the sync state is kept; null: UserDefaults::standard().
  std::shared_ptr<UserDefaults> defaults;
  // No data for this long ends a request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(45);
  // A request that keeps trickling ends after this long, so that a slow
  // server cannot hold the sync-folder lock for ever.
  std::chrono::milliseconds requestDeadline = std::chrono::minutes(5);

  // True when `server` is an absolute address with a host and without user,
  // password, query or fragment, whose scheme is exactly "https", or
  // exactly "http" with one of the hosts localhost, 127.0.0.1 and [::1]
  // (in any case); and `key` is 64 characters of 0-9 and a-f.
  bool hasValidCredentials() const;
  // What a run says when they are not: "Enter an HTTPS server and a
  // 64-character sync key. Localhost also supports HTTP."
  static std::string invalidCredentialsMessage();

  // The user-defaults key of this server, key and folder:
  // "dictionary-sync-" + sha256Hex(server text + "|" + key + "|" + root),
  // the server text without one trailing "/". When nothing is stored under
  // that key (nor under it + "-last-success") but something is under the
  // key of the text with the "/", that one is returned, so state kept under
  // either spelling is found again.
  std::string stateKey() const;

  // "dictionary-sync-" + sha256Hex(server + "|" + key + "|" + root) for the
  // server text as given.
  std::string stateKey(std::string_view serverText) const;

  // True when the user defaults hold any value under `key` or under `key` +
  // "-last-success".
  bool hasState(std::string_view key) const;

  // The build's sync server: the Info.plist value "VexoSyncServerURL"
  // trimmed of white space; empty when absent, not text, or an unexpanded
  // build setting ("$(..."). Computed on first use, then kept for the
  // process. Thread-safe.
  static const std::string& defaultServerURL();
  // The same rule applied to `info`, computed afresh.
  static std::string defaultServerURL(const BundleInfo& info);

  // root / `path` for a snapshot path ("<folder>/<name>.userdb.txt", see
  // SnapshotFolder::isSnapshotPath). Throws AppError "Invalid snapshot
  // name." for any other path, "Cannot sync through a symbolic link." when
  // the snapshot's folder or file is a symbolic link (a link in `root`
  // itself is fine).
  std::filesystem::path localURL(std::string_view path) const;

  // The bytes of the snapshot file `url` (from localURL), or nullopt when
  // nothing is there. Read without following a link in the place of the
  // file or its folder, so a link put there after localURL looked is
  // refused too. Throws AppError "Invalid snapshot size: <file name>" for
  // anything but a regular file, an empty file or one that yields more than
  // `limit` bytes as it is read; "Cannot sync through a symbolic link.";
  // std::system_error for other file-system failures.
  std::optional<std::string> readLocal(const std::filesystem::path& url) const;

  // Checks snapshot bytes before they travel: valid UTF-8 (else AppError
  // "Invalid Rime dictionary encoding."), and exactly one "#@/db_name" TAB
  // line naming the dictionary of `path` (its file name without
  // ".userdb.txt"; else AppError "Dictionary name does not match its
  // snapshot file.").
  static void validateSnapshot(std::string_view bytes, std::string_view path);

  // One request: `method` to server + "v1/files" (+ "/" + `path` when not
  // empty) with the Authorization header, "X-Base-Digest" when
  // `baseDigest` is given, and `body` when given. Returns the body of a 2xx
  // answer: for the manifest (empty path) at most
  // RemoteFile::kManifestByteLimit + 1 bytes, for a snapshot at most
  // `limit` + 1 bytes (more never arrives: a longer body is cut there, and
  // callers see it is too long); for an upload (PUT) nothing, as the reply
  // is never kept. Throws AppError "The server rejected this sync key." for
  // 401, "Snapshot changed during sync. Retry to compare both versions."
  // for 409 and localizedHTTPStatusMessage for any other status (3xx
  // included: redirects are never followed); UrlError for transport
  // failures, kTimedOut when no data came for idleTimeout or the request
  // ran past requestDeadline; Cancelled when `stop` ended it.
  std::string send(std::string_view path, std::string_view method,
                   std::optional<std::string_view> body,
                   std::optional<std::string_view> baseDigest,
                   std::stop_token stop = {}) const;

  // Synchronises the snapshots of `root` with the server in both directions,
  // blocking the calling thread. Takes the sync-folder lock (creating
  // `root` first when missing) and holds it to the end; then runs `prepare`
  // (the input method exports), compares every path of the manifest and
  // the folder by three digests (local, server, and the one both held at
  // the last agreement, kept under stateKey()) and records, uploads,
  // downloads or merges accordingly; runs `finishMerge` (the input method
  // imports) at the end when this or an earlier run wrote into the folder
  // (stateKey() + "-pending-merge", cleared once `finishMerge` returns; an
  // empty `finishMerge` leaves it set), and stores the time under
  // stateKey() + "-last-success" when all went well.
  //
  // Every failure ends the run and is thrown; what was uploaded, written
  // and recorded before it stays. AppError texts: "Enter an HTTPS server
  // and a 64-character sync key. Localhost also supports HTTP.", "Cannot
  // open the sync folder.", "Dictionary sync is already running.",
  // "Invalid server manifest.", "Remote snapshot changed. Retry sync."
  // (download too large or not matching its digest), "Local snapshot
  // changed. Retry sync." (the file changed between read and write), the
  // messages of localURL, readLocal, validateSnapshot, send and the
  // snapshot reader; the JSON library's error for a manifest that is no
  // JSON array of entries; std::system_error from the file system;
  // Cancelled when `stop` was requested before `prepare` or ended a
  // request; whatever `prepare` or `finishMerge` throw.
  void run(const std::function<void()>& prepare, const std::function<void()>& finishMerge,
           std::stop_token stop = {}) const;

 private:
  std::shared_ptr<HttpClient> client() const;
  std::shared_ptr<UserDefaults> store() const;
};

}  // namespace vexo
