#include "platform/UserDefaults.h"

#include <limits>
#include <mutex>

#include "platform/Locations.h"

namespace vexo {
namespace {

struct StandardDefaults {
  std::mutex mutex;
  std::shared_ptr<UserDefaults> defaults;  // guarded by mutex
};

StandardDefaults& standardDefaults() {
  static StandardDefaults instance;
  return instance;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  StandardDefaults& standard = standardDefaults();
  std::lock_guard lock(standard.mutex);
  if (!standard.defaults) {
    standard.defaults =
        makeFileUserDefaults(locations::configHome() / "vexo-companion" / "defaults.json");
  }
  return standard.defaults;
}

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
  StandardDefaults& standard = standardDefaults();
  std::lock_guard lock(standard.mutex);
  standard.defaults = std::move(defaults);
}

std::optional<bool> UserDefaults::boolValue(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::int64_t> UserDefaults::integer(std::string_view key) const {
  auto v = value(key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(u);
  }
  if (!v->is_number_integer()) return std::nullopt;
  return v->get<std::int64_t>();
}

std::optional<double> UserDefaults::doubleValue(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::map<std::string, std::string>> UserDefaults::stringMap(
    std::string_view key) const {
  auto v = value(key);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, item] : v->items()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace(name, item.get<std::string>());
  }
  return out;
}

}  // namespace vexo
