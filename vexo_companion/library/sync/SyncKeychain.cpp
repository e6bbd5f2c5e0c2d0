#include "library/sync/SyncKeychain.h"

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

SecretStore::Status SyncKeychain::save(std::string_view key, const SecretQuery& query) {
  return SecretStore::standard()->save(key, query);
}

}  // namespace vexo
