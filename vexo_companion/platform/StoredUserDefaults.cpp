#include "platform/StoredUserDefaults.h"

namespace vexo {
namespace {

// json's == calls 1 and 1.0 equal, but a reader asking for an integer tells
// them apart, so storing one over the other is a change.
bool sameValue(const nlohmann::json& a, const nlohmann::json& b) {
  return a.is_number_float() == b.is_number_float() && a == b;
}

}  // namespace

std::optional<nlohmann::json> StoredUserDefaults::value(std::string_view key) const {
  std::lock_guard lock(mutex_);
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  return std::nullopt;
}

void StoredUserDefaults::setValue(std::string_view key, nlohmann::json value) {
  std::string name(key);
  {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    std::optional<nlohmann::json> previous;
    if (it != values_.end()) previous = it->second;
    if (value.is_null()) {
      if (!previous) return;
      values_.erase(it);
    } else {
      if (previous && sameValue(*previous, value)) return;
      values_.insert_or_assign(name, std::move(value));
    }
    try {
      save(values_);
    } catch (...) {
      if (previous) {
        values_.insert_or_assign(name, std::move(*previous));
      } else {
        values_.erase(name);
      }
      throw;
    }
  }
  observers_.notify(name);
}

Subscription StoredUserDefaults::observe(Observer observer) {
  return observers_.add(std::move(observer));
}

}  // namespace vexo
