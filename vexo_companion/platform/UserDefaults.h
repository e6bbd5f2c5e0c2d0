// Typed user settings, standing in for the platform's user defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The JSON value type stays declared only: its full header costs seconds in
// every file that includes this one. Callers of value() and setValue()
// include <nlohmann/json.hpp> themselves.
#include <nlohmann/json_fwd.hpp>

#include "support/Subscription.h"

namespace vexo {

// A store of values by key. Absent keys and keys holding another type are
// told apart from stored values: every getter returns nullopt unless the key
// holds a value of its type (an integer reads as a double too; a bool is
// never a number). Thread-safe: any thread may read and write; observers run
// on the writing thread, outside the store's lock.
class UserDefaults {
 public:
  using Observer = std::function<void(const std::string& key)>;

  virtual ~UserDefaults() = default;

  // The process-wide store: the JSON file of FileUserDefaults under
  // $XDG_CONFIG_HOME/vexo-companion (default ~/.config/vexo-companion),
  // created on first use; setStandard() replaces it (tests use an in-memory
  // store).
  static std::shared_ptr<UserDefaults> standard();
  static void setStandard(std::shared_ptr<UserDefaults> defaults);

  // The raw stored value, or nullopt when the key is absent.
  virtual std::optional<nlohmann::json> value(std::string_view key) const = 0;
  // Stores `value` under `key`; a null json value removes the key.
  // Throws std::system_error when a file-backed store cannot save.
  virtual void setValue(std::string_view key, nlohmann::json value) = 0;

  bool contains(std::string_view key) const;
  void remove(std::string_view key);

  std::optional<bool> boolValue(std::string_view key) const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<double> doubleValue(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<std::map<std::string, std::string>> stringMap(
      std::string_view key) const;

  void setBool(std::string_view key, bool v);
  void setInteger(std::string_view key, std::int64_t v);
  void setDouble(std::string_view key, double v);
  void setString(std::string_view key, std::string_view v);
  void setStringMap(std::string_view key, const std::map<std::string, std::string>& v);

  // Calls `observer` after every change of any key (storing the value a key
  // already holds, or removing an absent key, is no change). The returned
  // handle unregisters it when destroyed; keep it as long as the observer
  // may run. Once the handle's destruction returns, the observer is not
  // running and never runs again; it may destroy its own handle.
  virtual Subscription observe(Observer observer) = 0;
};

// Values held in memory only: for tests.
std::shared_ptr<UserDefaults> makeMemoryUserDefaults();

// Values in one JSON object file, read at creation and replaced atomically
// on every change. A file that cannot be parsed is kept aside as
// "<name>.corrupt" and the store starts empty, so settings never block
// start-up.
std::shared_ptr<UserDefaults> makeFileUserDefaults(
    const std::filesystem::path& file);

}  // namespace vexo
