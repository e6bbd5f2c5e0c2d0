// Secrets kept by the desktop's keyring, standing in for generic-password
// items of the platform's keychain.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

// Names one stored secret: the item whose "service" and "account" equal
// these exactly.
struct SecretQuery {
  std::string service;
  std::string account;
  // Shown by keyring managers for an item that a save adds; never matched,
  // and an update leaves the existing item's label alone.
  std::string label;
};

// The service under which this application keeps its secrets: the main
// bundle's identifier, "VexoCompanion" when it has none.
std::string applicationSecretService();

// Thread-safe: any thread may call, calls on different threads run
// independently. Calls block the calling thread while the keyring answers,
// never ask the user anything (no unlock or confirmation prompt) and never
// fall back to storing a secret anywhere else. Secrets are never logged.
class SecretStore {
 public:
  // The keychain's status numbers, since callers show them to the user.
  using Status = std::int32_t;
  static constexpr Status kSuccess = 0;
  // No Secret Service answered (no session bus, nothing owns the name, it
  // went away or did not answer in time).
  static constexpr Status kNotAvailable = -25291;
  // The bus or the service refused the call.
  static constexpr Status kAuthFailed = -25293;
  // The matching item went away while it was being updated.
  static constexpr Status kItemNotFound = -25300;
  // There is no default collection to add the item to. Creating one needs
  // the user to choose a password, so it is left to the keyring's own tools.
  static constexpr Status kNoDefaultKeychain = -25307;
  // The item or the default collection is locked, and unlocking it needs
  // the user. Like an item readable only while the device is unlocked.
  static constexpr Status kInteractionNotAllowed = -25308;
  // Anything else the service or libsecret reported.
  static constexpr Status kInternalError = -26276;

  virtual ~SecretStore() = default;

  // What a look-up found: kSuccess with the secret; kItemNotFound when the
  // keyring answered and holds no matching item; kInteractionNotAllowed
  // when matching items are locked, or none is found while the default
  // collection is locked (a keyring not unlocked at login shows no items);
  // kNotAvailable when no Secret Service answered; another failure status
  // for anything else.
  struct Found {
    Status status = kItemNotFound;
    // The secret's bytes decoded as UTF-8, every ill-formed sequence
    // replaced by U+FFFD; an empty secret reads as the empty text. Empty
    // unless kSuccess.
    std::string secret;
  };
  virtual Found lookup(const SecretQuery& query) = 0;

  // lookup()'s secret; nullopt when there is no matching item, it is
  // locked, or anything fails.
  std::optional<std::string> read(const SecretQuery& query);

  // Stores `secret`'s bytes (empty included): every unlocked item that
  // matches `query` is updated; when none matches, one item is added to the
  // default collection (replacing any matching item there). Returns
  // kSuccess or one of the failure statuses above. Locked matches are
  // found before anything is written, so that failure changes nothing.
  virtual Status save(std::string_view secret, const SecretQuery& query) = 0;

  // The process-wide store: libsecret, made on first use; setStandard()
  // replaces it (tests use a fake), nullptr goes back to libsecret.
  static std::shared_ptr<SecretStore> standard();
  static void setStandard(std::shared_ptr<SecretStore> store);
};

struct LibsecretOptions {
  // Bounds a whole call, whatever the service does (it may never answer);
  // past it the call gives up with kNotAvailable.
  std::chrono::milliseconds deadline = std::chrono::seconds(20);
};

// The Secret Service of the session bus named by DBUS_SESSION_BUS_ADDRESS at
// the time of each call, through libsecret. Items use the schema
// "com.vexoinput.companion.Secret" (attributes "service" and "account").
// Each call opens its own proxy and session and lets go of them before it
// returns (GLib closes the bus connection once nothing uses it), so a call
// never talks to a bus or a service that has gone since the last one.
std::shared_ptr<SecretStore> makeLibsecretStore(LibsecretOptions options = {});

}  // namespace vexo
