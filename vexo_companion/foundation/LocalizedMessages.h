// One function per message that takes a value. Each looks its key up at the
// moment of the call and substitutes the argument; none fails; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexo {

std::string localizedHTTPAuthenticationMessage(std::int64_t status);
std::string localizedHTTPServerUnavailableMessage(std::int64_t status);
std::string localizedHTTPGenericMessage(std::int64_t status);
std::string localizedNetworkErrorMessage(std::int64_t code);
std::string localizedLinkedPathMessage(std::string_view path);
std::string localizedUnsafePathMessage(std::string_view path);
std::string localizedFileChangedDuringSyncMessage(std::string_view fileName);
std::string localizedSyncFolderUnreadableMessage(std::string_view settingsPath);
std::string localizedModelsConflictMessage(std::string_view file);
std::string localizedScreenWordsConflictMessage(std::string_view file);
std::string localizedAutoSwitchConflictMessage(std::string_view file);
std::string localizedInvalidLearnedDictionaryMessage(std::string_view path);
std::string localizedInvalidResourceMessage(std::string_view path);
std::string localizedCannotOpenResourceMessage(std::string_view path);
std::string localizedInvalidClockMessage(std::int64_t line);
std::string localizedInvalidStatisticsMessage(std::int64_t line);
std::string localizedDuplicateWordMessage(std::int64_t line);
std::string localizedInvalidWordMessage(std::int64_t line);
std::string localizedInvalidSnapshotSizeMessage(std::string_view path);
std::string localizedBothDevicesChangedMessage(std::string_view path);

// The text for an HTTP status: authentication (401, 403), not found, time
// out, rate limit, server unavailable (500-599), else the generic text.
std::string localizedHTTPStatusMessage(std::int64_t status);

// The text for a URL-loading error code (UrlError's codes).
std::string localizedURLErrorMessage(std::int64_t code);

}  // namespace vexo
