// Signalling the input method: whether it is in use, and the pending
// redeploy and sync requests other parts of the system leave behind.
#pragma once

#include <optional>
#include <string_view>

namespace vexo {

// The settings flags that carry requests for the input method. Only
// flushPendingSquirrelNotifications reads and clears them.
inline constexpr std::string_view kPendingResourceReloadKey = "squirrelPendingResourceReload";
inline constexpr std::string_view kPendingDictionaryMergeKey = "squirrelPendingDictionaryMerge";

class MacDictionarySync {
 public:
  // Whether the input method is the current input source: true, false, or
  // nullopt when it cannot be told. No side effect; never fails.
  static std::optional<bool> currentInputSourceIsSquirrel();

  // Posts at most one pending request, the redeploy first, and clears its
  // flag after posting. With `onlyWhenSquirrelInactive`, does nothing while
  // the input method is, or may be, in use. Never fails.
  static void flushPendingSquirrelNotifications(bool onlyWhenSquirrelInactive);
};

}  // namespace vexo
