#include "library/SyncKeychain.h"

#include "platform/BundleInfo.h"

namespace vexo {

SecretQuery SyncKeychain::query() {
  std::optional<std::string> identifier = BundleInfo::main()->bundleIdentifier();
  return SecretQuery{
      .service = identifier && !identifier->empty() ? *identifier : "VexoCompanion",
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
