#include "foundation/MacDictionarySync.h"

#include <string>

#include "platform/InputMethodNotifier.h"
#include "platform/InputSourceMonitor.h"
#include "platform/UserDefaults.h"

namespace vexo {

std::optional<bool> MacDictionarySync::currentInputSourceIsSquirrel() {
  std::optional<InputSource> source = InputSourceMonitor::shared()->current();
  if (!source || source->identifier.empty()) return std::nullopt;
  const std::string rime = InputSourceMonitor::kRimeIdentifier;
  // Rime reports its modes as suffixed identifiers.
  if (source->identifier == rime || source->identifier.starts_with(rime + ".")) return true;
  return source->bundleIdentifier == rime;
}

void MacDictionarySync::flushPendingSquirrelNotifications(bool onlyWhenSquirrelInactive) {
  if (onlyWhenSquirrelInactive && currentInputSourceIsSquirrel() != false) return;
  std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
  try {
    if (defaults->boolValue(kPendingResourceReloadKey).value_or(false)) {
      InputMethodNotifier::shared()->post(InputMethodNotifier::Request::reload);
      defaults->remove(kPendingResourceReloadKey);
    } else if (defaults->boolValue(kPendingDictionaryMergeKey).value_or(false)) {
      InputMethodNotifier::shared()->post(InputMethodNotifier::Request::sync);
      defaults->remove(kPendingDictionaryMergeKey);
    }
  } catch (const std::exception&) {
    // A flag that could not be cleared stays pending: at worst the request
    // is posted once more later, which the input method takes in its stride.
  }
}

}  // namespace vexo
