#include "platform/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <mutex>

#include "platform/Locations.h"
#include "support/ProcessShared.h"

namespace vexo {
namespace {

auto& standardDefaults() {
  static ProcessShared<UserDefaults, std::shared_ptr<UserDefaults> (*)()> instance(+[] {
    return makeFileUserDefaults(locations::configHome() / "vexo-companion" / "defaults.json");
  });
  return instance;
}

}  // namespace

std::shared_ptr<UserDefaults> UserDefaults::standard() { return standardDefaults().get(); }

void UserDefaults::setStandard(std::shared_ptr<UserDefaults> defaults) {
  standardDefaults().set(std::move(defaults));
}

bool UserDefaults::contains(std::string_view key) const { return value(key).has_value(); }
void UserDefaults::remove(std::string_view key) { setValue(key, nullptr); }

void UserDefaults::setBool(std::string_view key, bool v) { setValue(key, v); }
void UserDefaults::setInteger(std::string_view key, std::int64_t v) { setValue(key, v); }
void UserDefaults::setDouble(std::string_view key, double v) { setValue(key, v); }
void UserDefaults::setString(std::string_view key, std::string_view v) {
  setValue(key, std::string(v));
}
void UserDefaults::setStringMap(std::string_view key, const std::map<std::string, std::string>& v) {
  setValue(key, nlohmann::json(v));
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
