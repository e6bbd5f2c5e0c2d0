// The cloud store on a WebDAV server (Nextcloud, ownCloud, Apache mod_dav,
// any host): the cloud a Linux user already has. What makes it a stand-in
// for CloudKit is compare-and-swap on the server: a save is a PUT with
// If-Match (or If-None-Match: * for a new record), so the server itself
// refuses a save over another device's revision; where the server offers
// locks, the PUT is made under an exclusive lock on the record, because
// Apache checks If-Match before it reads the body and would let two
// concurrent conditional PUTs both through.
//
// On the server, record <name> of container <container> is the one file
//   <address>/<container>/<name>
// in the format of CloudRecordFormat. Its change tag is the file's strong
// ETag. Parent collections that are missing are made with MKCOL when a save
// first needs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/CloudStore.h"
#include "platform/HttpClient.h"
#include "platform/net/WebDavConnection.h"

namespace vexo {

// Requests and errors:
// - fetch: GET; a metadata fetch asks only for the header's bytes
//   (Range: bytes=0-<CloudRecordFormat::kMaxHeaderBytes - 1>). The reply
//   must carry a strong ETag: a server that gives only weak ones (or none)
//   cannot compare-and-swap, so the fetch fails with kInternalError saying
//   so, and nothing is ever saved over such a record. A whole fetch holds
//   the record in memory (HttpClient buffers bodies) before writing its
//   assets to private temporary files; callers bound it with assetLimit
//   (the library sync uses at most 48 MiB). A record cut short, or longer
//   than its header says, is one another device is saving on a server that
//   writes in place: kServerRecordChanged, which callers retry.
// - save: before the first save to an address in this process, the server
//   is checked once and the answer kept for the address: OPTIONS (a "2" in
//   its DAV header means locks are offered), then a scratch resource in the
//   container is made and PUT twice more, with a made-up If-Match and with
//   If-None-Match: *; both must be refused with 412, and the scratch is
//   deleted. A server that applies either is refused for good: every save
//   throws kInternalError (reason kIgnoresConditions) and nothing is
//   written. Then, where locks are offered: LOCK the record's URL
//   (exclusive, Depth 0, a timeout that outlasts the upload; a new record
//   locks its unmapped URL), PUT with If: (<token> ["tag"]) and If-Match
//   (a new record: If: (<token>) and If-None-Match: *), UNLOCK on every
//   path. A 423 to the LOCK or the PUT means another device is saving: the
//   record's result kServerRecordChanged, as a 412 is (a LOCK is tried
//   again for about 1.5 s first, as the other device's lock is usually let
//   go within moments). A server that refuses
//   LOCK (405, 501 and the like) is saved to without one from then on. A
//   PUT or LOCK answered 409, or 404 as some servers answer under a missing
//   collection, makes the folders and is sent once more. The reply's ETag,
//   when strong, is the saved record's change tag; Apache's PUT replies
//   carry none, and the store never guesses one: the next fetch reads it. A
//   record whose tag is weak is refused without a request.
// - accountStatus: PROPFIND (Depth: 0) of the address.
// - userRecordName: no request; "_" + the SHA-256 hex of the normalised
//   address (scheme and host in lower case, a default port dropped, the
//   path ending in "/"), "|" and the user name.
// Statuses: 404 on fetch -> no record; 412 on save -> the record's result
// kServerRecordChanged; otherwise as errorForStatus (WebDavConnection.h)
// says; 404 or 405 on the address -> kBadContainer with reason
// kNoFolderAtAddress and the address as subject. Transport failures as
// WebDavConnection::send says. Never logs; the password goes only into the
// Authorization header of each request.
class WebDavCloudStore final : public CloudStore {
 public:
  using Configuration = WebDavConfiguration;

  // Throws CloudError kBadContainer when the address or the container is
  // not acceptable (the reason says why: kAddressInvalid, kAddressNotHttps,
  // kAddressHoldsCredentials, kAddressHoldsQuery, kInvalidFolderName with
  // the name as subject; neither description nor subject ever holds the
  // password), kNotAuthenticated for a user name with a colon (basic
  // authentication cannot send it).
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
  // Whole records may be large and links slow: the idle timeout, not the
  // deadline, is what catches a stalled transfer.
  static constexpr std::chrono::minutes kTransferDeadline{30};

  // What a save may rely on at an address, as the first save there found.
  struct ServerTraits {
    bool honoursConditions = false;
    bool offersLocking = false;
  };

  // The traits of the server at address_, checked at the first call for
  // that address in this process. Throws what the requests throw.
  ServerTraits serverTraits(const std::stop_token& stop) const;
  ServerTraits probe(const std::stop_token& stop) const;
  // The server refused a LOCK: saves to address_ go without one from now.
  void forgetLocking() const;
  // Sends `request`; when the answer is 409 or 404 (a missing folder),
  // makes the folders and sends it once more.
  HttpResponse sendMakingFolders(const HttpRequest& request, const std::stop_token& stop) const;
  void makeCollections(const std::stop_token& stop) const;
  std::string recordUrl(std::string_view recordName) const;
  std::string containerUrl() const;

  Configuration configuration_;
  std::string address_;
  std::optional<WebDavConnection> connection_;
};

}  // namespace vexo
