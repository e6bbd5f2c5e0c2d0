#include "library/sync/SyncKeychain.h"

#include "foundation/Localization.h"
#include "platform/SecretStore.h"

namespace vexo {

SecretQuery SyncKeychain::query() {
  return SecretQuery{
      .service = applicationSecretService(),
      .account = "sync",
      .label = "Vexo Companion sync key",
  };
}

std::optional<std::string> SyncKeychain::read(const SecretQuery& query) {
  return SecretStore::standard()->read(query);
}

SecretStore::Found SyncKeychain::lookup(const SecretQuery& query) {
  return SecretStore::standard()->lookup(query);
}

std::optional<std::string> SyncKeychain::unreadableMessage(SecretStore::Status status) {
  switch (status) {
    case SecretStore::kSuccess:
    case SecretStore::kItemNotFound:
      return std::nullopt;
    case SecretStore::kInteractionNotAllowed:
      return localizedString("syncKeyKeyringLocked",
                             "The keyring holding the sync key is locked. Unlock it to sync.");
    default:
      return localizedString("syncKeyKeyringUnavailable",
                             "No keyring answered, so the sync key cannot be read. Start your desktop's "
                             "keyring (Secret Service) to sync.");
  }
}

SecretStore::Status SyncKeychain::save(std::string_view key, const SecretQuery& query) {
  return SecretStore::standard()->save(key, query);
}

}  // namespace vexo
