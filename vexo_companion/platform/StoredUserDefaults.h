// The shared core of the in-memory and file-backed user defaults: values in
// a map under one mutex, changes reported to observers after the lock is
// released. Subclasses decide where a change is saved.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <nlohmann/json.hpp>

#include "support/ObserverList.h"
#include "platform/UserDefaults.h"

namespace vexo {

class StoredUserDefaults : public UserDefaults {
 public:
  using Values = std::map<std::string, nlohmann::json, std::less<>>;

  explicit StoredUserDefaults(Values initial = {}) : values_(std::move(initial)) {}

  std::optional<nlohmann::json> value(std::string_view key) const override;
  // Setting a key to the value it already holds (or removing an absent
  // key) is no change: nothing is saved and no observer runs.
  void setValue(std::string_view key, nlohmann::json value) override;
  Subscription observe(Observer observer) override;

 protected:
  // Saves `values`, the state after a change. Called with the store's lock
  // held, so saves happen in the order of the changes. When it throws, the
  // change is undone and the exception reaches the caller of setValue.
  virtual void save(const Values& values) = 0;

 private:
  mutable std::mutex mutex_;
  Values values_;  // guarded by mutex_
  ObserverList<const std::string&> observers_;
};

}  // namespace vexo
