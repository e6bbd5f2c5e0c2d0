// The cloud store on a WebDAV server (Nextcloud, ownCloud, Apache mod_dav,
// any host): the cloud a Linux user already has. What makes it a stand-in
// for CloudKit is compare-and-swap on the server: a save is a PUT with
// If-Match (or If-None-Match: * for a new record), so the server itself
// refuses a save over another device's revision.
//
// On the server, record <name> of container <container> is the one file
//   <address>/<container>/<name>
// in the format of CloudRecordFormat. Its change tag is the file's strong
// ETag. Parent collections that are missing are made with MKCOL when a save
// first needs them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/CloudStore.h"
#include "platform/HttpClient.h"

namespace vexo {

// Requests and errors:
// - fetch: GET; a metadata fetch asks only for the header's bytes
//   (Range: bytes=0-<CloudRecordFormat::kMaxHeaderBytes - 1>). The reply
//   must carry a strong ETag: a server that gives only weak ones (or none)
//   cannot compare-and-swap, so the fetch fails with kInternalError saying
//   so, and nothing is ever saved over such a record. A whole fetch holds
//   the record in memory (HttpClient buffers bodies) before writing its
//   assets to private temporary files; callers bound it with assetLimit
//   (the library sync uses at most 48 MiB).
// - save: PUT of the whole record. The reply's ETag, when strong, is the
//   saved record's change tag; Apache's PUT replies carry none, and the
//   store never guesses one: the next fetch reads it. A record whose tag is
//   weak is refused without a request.
// - accountStatus: PROPFIND (Depth: 0) of the address.
// - userRecordName: no request; "_" + the SHA-256 hex of the normalised
//   address (scheme and host in lower case, a default port dropped, the
//   path ending in "/"), "|" and the user name.
// Statuses: 404 on fetch -> no record; 412 on save -> the record's result
// kServerRecordChanged; 401, 403 -> kNotAuthenticated (accountStatus:
// kNoAccount); 423 -> kZoneBusy; 429 -> kRequestRateLimited and 5xx ->
// kServiceUnavailable, both with Retry-After; 507 -> kQuotaExceeded; 413 ->
// kLimitExceeded; 404 or 405 on the address -> kBadContainer; anything else
// -> kInternalError naming the status. Transport: cancellation ->
// kOperationCancelled; no connection -> kNetworkUnavailable; a dropped or
// timed-out connection -> kNetworkFailure; certificate and TLS failures ->
// kInternalError. Never logs; the password goes only into the Authorization
// header of each request.
class WebDavCloudStore final : public CloudStore {
 public:
  using Configuration = WebDavConfiguration;

  // Throws CloudError kBadContainer when the address or the container is
  // not acceptable (the description says why; it never holds the password),
  // kNotAuthenticated for a user name with a colon (basic authentication
  // cannot send it).
  explicit WebDavCloudStore(Configuration configuration,
                            std::shared_ptr<HttpClient> client = HttpClient::shared());

  CloudAccountStatus accountStatus(std::stop_token stop = {}) override;
  std::string userRecordName(std::stop_token stop = {}) override;
  std::optional<CloudRecord> fetch(std::string_view recordName, bool metadataOnly,
                                   std::uint64_t assetLimit, std::stop_token stop = {}) override;
  std::optional<CloudSaveResult> save(const CloudRecord& record,
                                      std::stop_token stop = {}) override;

  // The address as normalised for userRecordName (always ends in "/").
  const std::string& address() const { return address_; }

 private:
  // A request carrying the credentials.
  HttpRequest authorized(std::string method, std::string url) const;
  HttpResponse send(const HttpRequest& request, const std::stop_token& stop) const;
  void makeCollections(const std::stop_token& stop) const;
  std::string recordUrl(std::string_view recordName) const;

  Configuration configuration_;
  std::shared_ptr<HttpClient> client_;
  std::string address_;
  std::string authorization_;
};

}  // namespace vexo
