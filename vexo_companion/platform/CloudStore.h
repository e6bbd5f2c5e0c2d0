// The user's private record store in the cloud, standing in for a CloudKit
// container's private database: records by name, a change tag new on every
// save, and saves that succeed only while the server's record is unchanged,
// so that two devices can never overwrite each other's revision unseen.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "platform/CloudError.h"
#include "platform/CloudRecord.h"

namespace vexo {

enum class CloudAccountStatus {
  kAvailable,
  // The store answered but refused the credentials.
  kNoAccount,
};

// The per-record outcome of a save: the record as stored (carrying the new
// change tag when the server named it) or that record's error
// (kServerRecordChanged when another save came first).
using CloudSaveResult = std::variant<CloudRecord, CloudError>;

// Every call blocks the calling thread until the store answered. Thread-safe:
// calls on different threads run independently. Every call throws CloudError
// for a failure of the whole request (network, credentials, server,
// kOperationCancelled once `stop` is requested: at once, and without
// contacting the server when it was requested before the call); anything
// else thrown is named below.
class CloudStore {
 public:
  virtual ~CloudStore() = default;

  // Whether the store accepts this device's credentials. A store that
  // cannot tell (unreachable, failing) throws CloudError.
  virtual CloudAccountStatus accountStatus(std::stop_token stop = {}) = 0;

  // A name for the store's user that stays the same between runs and
  // devices for the same account; callers key caches with it.
  virtual std::string userRecordName(std::stop_token stop = {}) = 0;

  // The record named `recordName`, or nullopt when the store has none.
  // `metadataOnly` leaves out the asset fields (small and quick); otherwise
  // every asset is downloaded into a private temporary file (a folder only
  // this user may enter, the file 0600) owned by the returned record.
  // Assets totalling more than `assetLimit` bytes throw kLimitExceeded and
  // leave no file behind. A record carries the change tag of the version
  // read: a metadata fetch and a whole fetch of one version give the same
  // tag. A record read while another device saves it (some servers serve
  // it cut short) throws kServerRecordChanged: fetch again. Throws
  // std::system_error when a temporary file cannot be written.
  virtual std::optional<CloudRecord> fetch(std::string_view recordName, bool metadataOnly,
                                           std::uint64_t assetLimit,
                                           std::stop_token stop = {}) = 0;

  // Saves `record` whole if the server's record is unchanged: a record with
  // a change tag replaces exactly that version, one without creates a new
  // record and fails when one exists. nullopt when the store did not report
  // on the record (the save may or may not have happened). A record the
  // store cannot hold throws kInvalidArguments before anything is sent;
  // std::system_error when an asset's file cannot be read; kInternalError
  // (reason kIgnoresConditions) without writing anything when the store
  // cannot refuse a save over a changed record.
  virtual std::optional<CloudSaveResult> save(const CloudRecord& record,
                                              std::stop_token stop = {}) = 0;
};

// Where the cloud store on a WebDAV server is, and who signs in to it.
struct WebDavConfiguration {
  // The WebDAV collection holding the containers: https, or http only for
  // the loopback hosts "localhost", "127.0.0.1" and "::1". No user or password
  // in it, no query or fragment.
  std::string address;
  std::string user;
  // From the SecretStore; sent as HTTP basic authentication.
  std::string password;
  // The folder under the address: a name CloudRecord::isValidName takes.
  std::string container;
  // Where whole fetches put assets; PrivateTemporaryFile::defaultFolder()
  // when empty.
  std::filesystem::path temporaryFolder;
  // Where the store keeps what must outlive the process (the server locks
  // this device holds, until released); <data home>/vexo-companion/WebDAV
  // when empty.
  std::filesystem::path stateFolder = {};
};

// The cloud store on the WebDAV server `configuration` names, reached
// through HttpClient::shared(). Throws CloudError kBadContainer, with a
// reason saying why, when the address or the container is not acceptable;
// kNotAuthenticated for a user name with a colon.
std::shared_ptr<CloudStore> makeWebDavCloudStore(WebDavConfiguration configuration);

// A sync the user started: every WebDAV server refused in this process
// (one that applies saves whatever their conditions say) is checked again
// at its next save, as the user may have fixed it. Any thread.
void recheckRefusedWebDavServers();

}  // namespace vexo
