#include "kit/MemorySecretStore.h"

#include "support/Text.h"

namespace vexo::test {

SecretStore::Found MemorySecretStore::lookup(const SecretQuery& query) {
  std::lock_guard lock(mutex_);
  reads_.push_back(query);
  if (failure_ != kSuccess) return Found{failure_, {}};
  auto it = items_.find({query.service, query.account});
  if (it == items_.end()) return Found{kItemNotFound, {}};
  return Found{kSuccess, text::repairUtf8(it->second.secret)};
}

SecretStore::Status MemorySecretStore::save(std::string_view secret, const SecretQuery& query) {
  std::lock_guard lock(mutex_);
  saves_.push_back(query);
  if (failure_ != kSuccess) return failure_;
  auto it = items_.try_emplace({query.service, query.account}, Item{{}, query.label}).first;
  it->second.secret.assign(secret);
  return kSuccess;
}

void MemorySecretStore::failWith(Status status) {
  std::lock_guard lock(mutex_);
  failure_ = status;
}

std::optional<MemorySecretStore::Item> MemorySecretStore::item(const std::string& service,
                                                               const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::vector<SecretQuery> MemorySecretStore::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

std::vector<SecretQuery> MemorySecretStore::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

}  // namespace vexo::test
