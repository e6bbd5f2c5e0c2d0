#include "library/sync/LearnedSyncService.h"

#include <string>
#include <type_traits>

#include "platform/UserDefaults.h"
#include "support/Text.h"

namespace vexo {
namespace {

constexpr std::string_view kRawValues[] = {"icloud", "server"};

bool textIsTrue(std::string_view value) {
  const std::string lowered = text::lowercase(text::trimmedWhitespace(value));
  return lowered == "1" || lowered == "true" || lowered == "yes" || lowered == "on";
}

}  // namespace

std::optional<LearnedSyncService> LearnedSyncService::fromRawValue(std::string_view raw) {
  for (Value value : allCases) {
    if (kRawValues[value] == raw) return LearnedSyncService(value);
  }
  return std::nullopt;
}

std::string_view LearnedSyncService::rawValue() const { return kRawValues[value_]; }

LearnedSyncService LearnedSyncService::current() {
  return current(serverSyncEnabled(), *UserDefaults::standard());
}

LearnedSyncService LearnedSyncService::current(bool serverSyncEnabled, const UserDefaults& defaults) {
  if (!serverSyncEnabled) return icloud;
  const std::optional<std::string> stored = defaults.string(kLearnedSyncServiceKey);
  return stored && fromRawValue(*stored) == LearnedSyncService(server) ? server : icloud;
}

bool LearnedSyncService::serverSyncEnabled() {
  static const bool enabled = infoPlistBool(BundleInfo::main()->value("VexoEnableServerSync"));
  return enabled;
}

bool LearnedSyncService::infoPlistBool(const std::optional<BundleInfo::Value>& value) {
  if (!value) return false;
  return std::visit(
      [](const auto& held) -> bool {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::string>) {
          return textIsTrue(held);
        } else if constexpr (std::is_same_v<Held, bool>) {
          return held;
        } else {
          return held != 0;  // integer or real
        }
      },
      *value);
}

}  // namespace vexo
