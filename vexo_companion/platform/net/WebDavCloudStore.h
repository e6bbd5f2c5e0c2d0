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
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/CloudStore.h"
#include "platform/HttpClient.h"
#include "platform/net/WebDavConnection.h"
#include "platform/net/WebDavHeldLocks.h"

namespace vexo {

// Requests and errors:
// - fetch: GET; a metadata fetch asks only for the header's bytes
//   (Range: bytes=0-<CloudRecordFormat::kMaxHeaderBytes - 1>). The reply
//   must carry a strong ETag: a server that gives only weak ones (or none)
//   cannot compare-and-swap, so the fetch fails with kInternalError saying
//   so, and nothing is ever saved over such a record. A 0-byte resource is
//   a record never written (a LOCK made it, RFC 4918 section 7.3, and its
//   device never saved or crashed): no record. A whole fetch holds the
//   record in memory (HttpClient buffers bodies) before writing its assets
//   to private temporary files; callers bound it with assetLimit (the
//   library sync uses at most 48 MiB). A record cut short, or longer than
//   its header says, is one another device is saving on a server that
//   writes in place: kServerRecordChanged, which callers retry.
// - save: the first save of a store (one sync run) checks the server:
//   OPTIONS (a "2" in the DAV header of a successful answer means locks are
//   offered, its absence that they are not; a failed OPTIONS decides
//   nothing, and LOCK is tried), then a scratch resource in the container
//   is made and PUT twice more, with a made-up If-Match and with
//   If-None-Match: *; both must be refused with 412, and the scratch is
//   deleted on every path once a PUT of it was sent. A server that applies
//   either is refused: every save throws kInternalError (reason
//   kIgnoresConditions) and nothing is written, until a sync the user
//   starts (recheckRefusedWebDavServers) checks it again. The store's
//   verdict lasts for its life. Locks the device recorded as held and a
//   crashed or earlier run left are released (UNLOCK) first.
//   Then, where locks are offered: LOCK the record's URL (exclusive, Depth
//   0, a timeout that outlasts the upload at 16 KiB/s; the lock is
//   refreshed at half its granted time while the PUT lasts), PUT with If:
//   (<token> ["tag"]) and If-Match, UNLOCK on every path. A new record is
//   PUT with If: (<token>) and If-None-Match: *, or, when the LOCK
//   answered 201 (the server made an empty resource for it), with If:
//   (<token>) alone. A new record refused with 412 over a 0-byte resource
//   replaces it conditionally on that resource's ETag. A 423 to the LOCK
//   or the PUT means another device is saving: the record's result
//   kServerRecordChanged, as a 412 is (a LOCK is tried again for about
//   1.5 s first, as the other device's lock is usually let go within
//   moments). Only a LOCK answered 405 or 501 means the server does not
//   lock: this store saves without one from then on; any other refusal of
//   a LOCK fails the save (WebDavLock::take). A LOCK or PUT answered 409,
//   404, or 403 where the container is missing, makes the folders and is
//   sent once more. The reply's ETag, when strong, is the saved record's
//   change tag; Apache's PUT replies carry none, and the store never
//   guesses one: the next fetch reads it. A record whose tag is weak is
//   refused without a request.
// - accountStatus: PROPFIND (Depth: 0) of the address.
// - userRecordName: no request; "_" + the SHA-256 hex of the normalised
//   address (scheme and host in lower case, a default port dropped, the
//   path ending in "/"), "|" and the user name.
// Statuses: 404 on fetch -> no record; 412 on save -> the record's result
// kServerRecordChanged; otherwise as errorForStatus (WebDavConnection.h)
// says; 404 or 405 on the address -> kBadContainer with reason
// kNoFolderAtAddress and the address as subject. Transport failures as
// WebDavConnection::send says. Logs only a lock it could neither use nor
// release; the password goes only into the Authorization header of each
// request.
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

  // What a save may rely on at the address, as this store's first save
  // found.
  struct ServerTraits {
    bool honoursConditions = false;
    // False only after a successful OPTIONS without class 2, or a LOCK
    // answered 405 or 501.
    bool locks = true;
  };

  // The traits of the server at address_, checked at this store's first
  // save. Throws what the requests throw.
  ServerTraits serverTraits(const std::stop_token& stop);
  ServerTraits probe(const std::stop_token& stop) const;
  // The server does not lock: this store saves without one from now.
  void forgetLocking();
  // Releases the locks a crashed or earlier run left on this address.
  void releaseLeftoverLocks() const;
  // Sends `request`; when the answer says the folder is missing, makes the
  // folders and sends it once more.
  HttpResponse sendMakingFolders(const HttpRequest& request, const std::stop_token& stop) const;
  // Whether a 403 to a request for a resource in the container means the
  // container is missing (lighttpd's answer to a LOCK there).
  bool containerMissing(const std::stop_token& stop) const;
  void makeCollections(const std::stop_token& stop) const;
  // The strong ETag of a 0-byte resource at `url` (a record never
  // written); nullopt when there is none or it holds bytes.
  std::optional<std::string> emptyResourceTag(const std::string& url, const std::stop_token& stop) const;
  std::string recordUrl(std::string_view recordName) const;
  std::string containerUrl() const;

  Configuration configuration_;
  std::string address_;
  std::optional<WebDavConnection> connection_;
  std::optional<WebDavHeldLocks> heldLocks_;
  std::mutex mutex_;
  std::optional<ServerTraits> traits_;  // guarded by mutex_
};

}  // namespace vexo
