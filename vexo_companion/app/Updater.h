// Checking for updates. There is no update framework on Linux (the
// distribution's package manager updates the application), so a check is
// only offered when the build names an update feed and its signing key in
// Info.plist ("VexoUpdateFeedURL", "VexoUpdatePublicKey"); it then opens
// the feed's page. Without them, which is how the application ships, no
// update item exists anywhere.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vexo {

class BundleInfo;

// Immutable after construction: read by the window's main thread only.
class Updater {
 public:
  static constexpr const char* kFeedKey = "VexoUpdateFeedURL";
  static constexpr const char* kPublicKeyKey = "VexoUpdatePublicKey";

  // Reads both entries from `info`; each counts only as non-empty text
  // that is not an unexpanded build setting ("$(...").
  explicit Updater(const BundleInfo& info);
  // The application's instance over BundleInfo::main(), made on first use.
  static const Updater& shared();

  // Whether "Check for Updates…" is shown.
  bool isConfigured() const { return feed_.has_value(); }
  // Whether a check can start now: always while configured, since opening
  // the feed needs nothing else.
  bool canCheckForUpdates() const { return isConfigured(); }
  // The feed address, while configured.
  const std::optional<std::string>& feed() const { return feed_; }

 private:
  std::optional<std::string> feed_;
};

}  // namespace vexo
