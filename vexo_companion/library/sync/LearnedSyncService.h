// Which service carries the learned words between devices: the cloud store
// (WebDAV on Linux) or the sync server, and the build's switch that offers
// the sync server at all.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "platform/BundleInfo.h"

namespace vexo {

class UserDefaults;

class LearnedSyncService {
 public:
  enum Value { icloud, server };

  static constexpr std::array<Value, 2> allCases = {icloud, server};

  constexpr LearnedSyncService(Value value) : value_(value) {}  // NOLINT: implicit on purpose

  // The case whose raw value is exactly `raw` (case-sensitive), if any.
  static std::optional<LearnedSyncService> fromRawValue(std::string_view raw);

  // "icloud" or "server".
  std::string_view rawValue() const;
  constexpr Value value() const { return value_; }

  // The service in use: `server` exactly when serverSyncEnabled() and the
  // standard user defaults hold the text "server" under
  // kLearnedSyncServiceKey; otherwise `icloud` (absent, not text, "Server").
  // Any thread.
  static LearnedSyncService current();
  // The same rule with the switch and the defaults given.
  static LearnedSyncService current(bool serverSyncEnabled, const UserDefaults& defaults);

  // The build's server-sync switch: infoPlistBool of the main bundle's
  // "VexoEnableServerSync", read at first use and kept for the process, so
  // the answer never changes under a running sync. Thread-safe.
  static bool serverSyncEnabled();

  // A property-list value read as a truth value: none gives false; a bool
  // itself; a number true when not zero; a text true when, trimmed of white
  // space and line breaks and lowercased, it is "1", "true", "yes" or "on".
  // (Other property-list types never reach here: BundleInfo keeps scalars
  // only, so they read as none.)
  static bool infoPlistBool(const std::optional<BundleInfo::Value>& value);

  friend constexpr bool operator==(LearnedSyncService, LearnedSyncService) = default;

 private:
  Value value_;
};

// The user default under which the settings store the choice.
inline constexpr std::string_view kLearnedSyncServiceKey = "learnedSyncService";

}  // namespace vexo

template <>
struct std::hash<vexo::LearnedSyncService> {
  std::size_t operator()(vexo::LearnedSyncService service) const noexcept {
    return std::hash<std::string_view>()(service.rawValue());
  }
};
