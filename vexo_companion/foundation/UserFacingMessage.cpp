#include "foundation/UserFacingMessage.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "foundation/LocalizedMessages.h"
#include "platform/CloudError.h"
#include "platform/UrlError.h"

namespace vexo {
namespace {

std::string permissionText() {
  return localizedString("errorStoragePermission", "Permission denied while accessing app storage.");
}

// Matched by symbolic name: the numbers differ between systems.
std::optional<std::string> posixMessage(int code) {
  switch (code) {
    case EPERM:
    case EACCES:
      return permissionText();
    case ENOSPC:
      return localizedString(
          "errorStorageFull",
          "Not enough storage space on this device. Free up some space and try again.");
    case EPIPE:
    case ECONNABORTED:
    case ECONNRESET:
      return localizedString("errorConnectionLost",
                             "The network connection was interrupted. Please try again.");
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return localizedString(
          "errorNoInternet",
          "No internet connection. Check your Wi-Fi or cellular data and try again.");
    case ETIMEDOUT:
      return localizedString("errorTimedOut",
                             "The request timed out. Check your connection and try again.");
    case ECONNREFUSED:
      return localizedString("errorCannotConnect",
                             "Could not connect to the server. It may be temporarily unreachable.");
    default:
      return std::nullopt;
  }
}

bool isErrno(const std::error_code& code) {
  return code.category() == std::generic_category() ||
         code.category() == std::system_category();
}

// The code of a UrlError one level below `error`, when it was thrown with
// std::throw_with_nested. Deeper levels are not searched.
std::optional<std::int64_t> nestedUrlErrorCode(const std::exception& error) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (!nested || !nested->nested_ptr()) return std::nullopt;
  try {
    std::rethrow_exception(nested->nested_ptr());
  } catch (const UrlError& inner) {
    return inner.code();
  } catch (...) {
  }
  return std::nullopt;
}

// The cloud store's own wording of a failure the status line does not word
// by its code; nullopt for an error that says no more than its description.
std::optional<std::string> cloudMessage(const CloudError& error) {
  using Reason = CloudError::Reason;
  switch (error.reason()) {
    case Reason::kUnspecified:
      return std::nullopt;
    case Reason::kNoStrongETag:
      return localizedFormat("webdavNoStrongETag",
                             "The WebDAV server gives no strong ETag for %@, so it cannot tell saves "
                             "from two devices apart. Set it to send strong ETags (on Apache, for "
                             "example, FileETag Digest).",
                             error.subject());
    case Reason::kDamagedRecord:
      return localizedString("webdavRecordDamaged", "The sync record on the WebDAV server is damaged.");
    case Reason::kNewerRecordFormat:
      return localizedString("webdavRecordFromNewerVersion",
                             "The sync record on the WebDAV server comes from a newer version of "
                             "vexo-companion. Update to sync.");
    case Reason::kRecordChanged:
      return localizedString("webdavRecordChanged",
                             "Another device saved to the WebDAV server at the same time. Try syncing "
                             "again.");
    case Reason::kRecordTooLarge:
      return localizedString("webdavRecordTooLarge", "The WebDAV server refused a record this large.");
    case Reason::kRedirected:
      return localizedFormat("webdavRedirected",
                             "The WebDAV server redirects to %@. Enter that address instead.",
                             error.subject());
    case Reason::kUnexpectedStatus:
      return localizedFormat("webdavUnexpectedStatus", "The WebDAV server answered with status %lld.",
                             error.number());
    case Reason::kIgnoresConditions:
      return localizedFormat("webdavIgnoresConditions",
                             "The WebDAV server at %@ does not honour If-Match, so it cannot guard "
                             "saves from two devices against each other. Nothing was saved. Use a "
                             "server that honours it (Apache mod_dav, for example).",
                             error.subject());
    case Reason::kCannotMakeFolders:
      return localizedFormat("webdavCannotMakeFolders",
                             "The WebDAV server would not create the folders of %@.", error.subject());
    case Reason::kUnusableAnswer:
      return localizedString("webdavUnusableAnswer",
                             "The WebDAV server gave an answer vexo-companion cannot use.");
    case Reason::kConnectionFailed:
      return localizedURLErrorMessage(error.number());
    case Reason::kAddressInvalid:
      return localizedString("webdavAddressInvalid",
                             "The WebDAV address is not a valid web address. Enter it in full, "
                             "beginning with https://.");
    case Reason::kAddressNotHttps:
      return localizedString("webdavAddressNotHttps",
                             "The WebDAV address must begin with https:// (plain http:// only for a "
                             "server on this computer).");
    case Reason::kAddressHoldsCredentials:
      return localizedString("webdavAddressHoldsCredentials",
                             "Enter the user name and password in their own fields, not in the WebDAV "
                             "address.");
    case Reason::kAddressHoldsQuery:
      return localizedString("webdavAddressHoldsQuery",
                             "The WebDAV address must not hold a query or fragment (a part from ? or # "
                             "on).");
    case Reason::kNoFolderAtAddress:
      return localizedFormat("webdavNoFolderAtAddress",
                             "There is no WebDAV folder at %@. Check the address.", error.subject());
    case Reason::kInvalidFolderName:
      return localizedFormat("webdavInvalidFolderName",
                             "This build names its WebDAV folder “%@” (VexoICloudContainer), "
                             "which is not a valid folder name.",
                             error.subject());
  }
  return std::nullopt;
}

}  // namespace

std::string userFacingMessage(const std::exception& error) {
  if (const auto* app = dynamic_cast<const AppError*>(&error)) return app->message();
  if (const auto* cloud = dynamic_cast<const CloudError*>(&error)) {
    if (std::optional<std::string> text = cloudMessage(*cloud)) return *text;
  }
  if (const auto* url = dynamic_cast<const UrlError*>(&error)) {
    return localizedURLErrorMessage(url->code());
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    if (isErrno(system->code())) {
      if (std::optional<std::string> text = posixMessage(system->code().value())) return *text;
    }
  }
  if (std::optional<std::int64_t> code = nestedUrlErrorCode(error)) {
    return localizedURLErrorMessage(*code);
  }
  return error.what();
}

std::string userFacingMessage(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return userFacingMessage(e);
  } catch (...) {
  }
  return localizedString("errorUnknown", "An unknown error occurred.");
}

}  // namespace vexo
