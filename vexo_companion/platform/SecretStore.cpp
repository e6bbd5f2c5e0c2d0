#include "platform/SecretStore.h"

#include "platform/BundleInfo.h"
#include "support/ProcessShared.h"

namespace vexo {
namespace {

auto& standardStore() {
  static ProcessShared<SecretStore, std::shared_ptr<SecretStore> (*)()> instance(
      +[] { return makeLibsecretStore(); });
  return instance;
}

}  // namespace

std::string applicationSecretService() {
  std::optional<std::string> identifier = BundleInfo::main()->bundleIdentifier();
  return identifier && !identifier->empty() ? *identifier : "VexoCompanion";
}

std::optional<std::string> SecretStore::read(const SecretQuery& query) {
  Found found = lookup(query);
  if (found.status != kSuccess) return std::nullopt;
  return std::move(found.secret);
}

std::shared_ptr<SecretStore> SecretStore::standard() { return standardStore().get(); }

void SecretStore::setStandard(std::shared_ptr<SecretStore> store) {
  standardStore().set(std::move(store));
}

}  // namespace vexo
