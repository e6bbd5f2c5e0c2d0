// A SecretStore held in memory, with failures on demand, for unit tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/SecretStore.h"

namespace vexo::test {

// Thread-safe. Items are keyed by service and account; labels are kept as
// the real store keeps them (set when an item is added, left on update).
class MemorySecretStore final : public SecretStore {
 public:
  struct Item {
    std::string secret;
    std::string label;
  };

  Found lookup(const SecretQuery& query) override;
  Status save(std::string_view secret, const SecretQuery& query) override;

  // From now on every look-up and every save fails with `status` and
  // changes nothing; kSuccess makes the store work again.
  void failWith(Status status);

  // What is stored, for assertions.
  std::optional<Item> item(const std::string& service, const std::string& account) const;
  std::size_t size() const;
  // The queries of every call so far, in order.
  std::vector<SecretQuery> reads() const;
  std::vector<SecretQuery> saves() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Item> items_;  // guarded by mutex_
  Status failure_ = kSuccess;                                   // guarded by mutex_
  std::vector<SecretQuery> reads_;                              // guarded by mutex_
  std::vector<SecretQuery> saves_;                              // guarded by mutex_
};

}  // namespace vexo::test
