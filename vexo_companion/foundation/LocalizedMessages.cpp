#include "foundation/LocalizedMessages.h"

#include "foundation/Localization.h"

namespace vexo {

std::string localizedHTTPAuthenticationMessage(std::int64_t status) {
  return localizedFormat("errorHTTPAuth",
                         "Authentication failed (HTTP %lld). Please check your key or permissions.",
                         status);
}

std::string localizedHTTPServerUnavailableMessage(std::int64_t status) {
  return localizedFormat("errorHTTPServerUnavailable",
                         "The server is temporarily unavailable (HTTP %lld). Please try again later.",
                         status);
}

std::string localizedHTTPGenericMessage(std::int64_t status) {
  return localizedFormat("errorHTTPGeneric", "Request failed (HTTP %lld). Please try again.",
                         status);
}

std::string localizedNetworkErrorMessage(std::int64_t code) {
  return localizedFormat("errorNetworkCode",
                         "Network error (code %lld). Check your connection and try again.",
                         code);
}

std::string localizedLinkedPathMessage(std::string_view path) {
  return localizedFormat("linkedResourcePath", "Cannot use linked path: %@", path);
}

std::string localizedUnsafePathMessage(std::string_view path) {
  return localizedFormat("unsafeResourcePath", "Cannot use linked or unsafe path: %@", path);
}

std::string localizedFileChangedDuringSyncMessage(std::string_view fileName) {
  return localizedFormat("fileChangedDuringSync", "File changed during sync: %@", fileName);
}

std::string localizedSyncFolderUnreadableMessage(std::string_view settingsPath) {
  return localizedFormat("syncFolderUnreadable", "Cannot read the sync folder from %@",
                         settingsPath);
}

std::string localizedModelsConflictMessage(std::string_view file) {
  return localizedFormat("modelsPatchConflict",
                         "Vexo model setup conflicts with your existing configuration in %@.",
                         file);
}

std::string localizedScreenWordsConflictMessage(std::string_view file) {
  return localizedFormat("screenWordsPatchConflict",
                         "Screen word setup conflicts with your existing configuration in %@.",
                         file);
}

std::string localizedAutoSwitchConflictMessage(std::string_view file) {
  return localizedFormat("autoSwitchPatchConflict",
                         "Auto-switch setup conflicts with your existing configuration in %@.",
                         file);
}

std::string localizedInvalidLearnedDictionaryMessage(std::string_view path) {
  return localizedFormat("invalidLearnedDictionary", "Invalid learned dictionary: %@", path);
}

std::string localizedInvalidResourceMessage(std::string_view path) {
  return localizedFormat("invalidResource", "Invalid or duplicate Rime resource: %@", path);
}

std::string localizedCannotOpenResourceMessage(std::string_view path) {
  return localizedFormat("cannotOpenResource", "Cannot open %@", path);
}

std::string localizedInvalidClockMessage(std::int64_t line) {
  return localizedFormat("invalidClockOnLine", "Invalid dictionary clock on line %lld.", line);
}

std::string localizedInvalidStatisticsMessage(std::int64_t line) {
  return localizedFormat("invalidStatisticsOnLine", "Invalid word statistics on line %lld.",
                         line);
}

std::string localizedDuplicateWordMessage(std::int64_t line) {
  return localizedFormat("duplicateWordOnLine", "Duplicate learned word on line %lld.", line);
}

std::string localizedInvalidWordMessage(std::int64_t line) {
  return localizedFormat("invalidWordOnLine", "Invalid learned word on line %lld.", line);
}

std::string localizedInvalidSnapshotSizeMessage(std::string_view path) {
  return localizedFormat("snapshotSize", "Invalid snapshot size: %@", path);
}

std::string localizedBothDevicesChangedMessage(std::string_view path) {
  return localizedFormat("bothDevicesChanged", "Both devices changed %@.", path);
}

std::string localizedHTTPStatusMessage(std::int64_t status) {
  if (status == 401 || status == 403) return localizedHTTPAuthenticationMessage(status);
  if (status == 404) {
    return localizedString(
        "errorHTTPNotFound",
        "The requested file or resource was not found on the server (HTTP 404).");
  }
  if (status == 408) {
    return localizedString("errorHTTPTimeout",
                           "The server took too long to respond (HTTP 408). Please try again.");
  }
  if (status == 429) {
    return localizedString("errorHTTPRateLimited",
                           "Too many requests (HTTP 429). Please wait a moment and try again.");
  }
  if (status >= 500 && status <= 599) return localizedHTTPServerUnavailableMessage(status);
  return localizedHTTPGenericMessage(status);
}

std::string localizedURLErrorMessage(std::int64_t code) {
  if (code >= -1206 && code <= -1200) {
    return localizedString(
        "errorSecureConnection",
        "Secure connection failed (SSL/TLS). Check your device time, VPN, or proxy settings.");
  }
  switch (code) {
    case -1020:  // data not allowed
    case -1018:  // international roaming off
    case -1009:  // not connected
      return localizedString(
          "errorNoInternet",
          "No internet connection. Check your Wi-Fi or cellular data and try again.");
    case -1019:  // call is active
    case -1005:  // connection lost
      return localizedString("errorConnectionLost",
                             "The network connection was interrupted. Please try again.");
    case -1017:  // cannot parse response
    case -1016:  // cannot decode content
    case -1015:  // cannot decode raw data
    case -1014:  // zero byte resource
    case -1011:  // bad server response
      return localizedString(
          "errorInvalidResponse",
          "Received an invalid response from the server. Please try again later.");
    case -1006:  // DNS lookup failed
    case -1003:  // cannot find host
      return localizedString(
          "errorDnsFailed",
          "Could not find the server (DNS lookup failed). Check your network or DNS settings.");
    case -1004:
      return localizedString("errorCannotConnect",
                             "Could not connect to the server. It may be temporarily unreachable.");
    case -1002:  // unsupported URL
    case -1000:  // bad URL
      return localizedString("errorInvalidURL",
                             "Invalid server address. Please check the URL and try again.");
    case -1001:
      return localizedString("errorTimedOut",
                             "The request timed out. Check your connection and try again.");
    default:
      return localizedNetworkErrorMessage(code);
  }
}

}  // namespace vexo
