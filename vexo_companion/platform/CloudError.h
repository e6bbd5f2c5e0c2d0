// The error of a cloud store call, numbered as CloudKit numbers its errors so
// that the status line words a WebDAV failure exactly as it would word
// iCloud's.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace vexo {

class CloudError : public std::runtime_error {
 public:
  // The server's answer cannot be used: a damaged record, a resource without
  // a strong ETag (no compare-and-swap possible), a redirect, an untrusted
  // certificate, a status nothing else covers. The description says which.
  static constexpr int kInternalError = 1;
  // The server cannot be reached (no route, refused, no such host).
  static constexpr int kNetworkUnavailable = 3;
  // The connection failed during the request (dropped, timed out).
  static constexpr int kNetworkFailure = 4;
  // The configured address is no usable store (bad address, not a WebDAV
  // collection); the reason says which.
  static constexpr int kBadContainer = 5;
  static constexpr int kServiceUnavailable = 6;
  static constexpr int kRequestRateLimited = 7;
  // No store is configured.
  static constexpr int kMissingEntitlement = 8;
  // The server refused the credentials.
  static constexpr int kNotAuthenticated = 9;
  static constexpr int kPermissionFailure = 10;
  // No such record. fetch() reports it as "no record", never as this error.
  static constexpr int kUnknownItem = 11;
  // The caller's record cannot be stored: an unsafe name, a field value the
  // record format cannot hold.
  static constexpr int kInvalidArguments = 12;
  // The record changed on the server since it was fetched, or a new record
  // was saved where one exists.
  static constexpr int kServerRecordChanged = 14;
  static constexpr int kOperationCancelled = 20;
  // The record is locked on the server.
  static constexpr int kZoneBusy = 23;
  static constexpr int kQuotaExceeded = 25;
  // The record is larger than the caller's limit, or the server refused the
  // size of a save.
  static constexpr int kLimitExceeded = 27;
  static constexpr int kServerResponseLost = 34;

  // What an error means to the user, for the texts the status line cannot
  // take from the code alone; the interface words each (see
  // userFacingMessage). kUnspecified: the description is all there is.
  enum class Reason {
    kUnspecified,
    // The server gives no strong ETag for the record named by subject().
    kNoStrongETag,
    // The record's bytes are no record of this program.
    kDamagedRecord,
    // The record was written by a newer version of this program.
    kNewerRecordFormat,
    // Another device saved the record first.
    kRecordChanged,
    // The server refused a record this large.
    kRecordTooLarge,
    // The server redirects to subject(), the address to use instead.
    kRedirected,
    // The server answered status number(), which nothing else covers.
    kUnexpectedStatus,
    // The server at subject() applies saves whatever their If-Match or
    // If-None-Match says, so it cannot guard one device's save from
    // another's.
    kIgnoresConditions,
    // The server would not make the folders of subject().
    kCannotMakeFolders,
    // The server's answer cannot be used (a lock without its token).
    kUnusableAnswer,
    // The connection failed as URL-loading error number() (a UrlError code:
    // an untrusted certificate, a failed TLS handshake).
    kConnectionFailed,
    // The configured address is no web address: not a URL, a space or
    // control character in it, no server named.
    kAddressInvalid,
    // The address is neither https nor plain http to this computer.
    kAddressNotHttps,
    // The address holds a user name or password. No subject: it would show
    // the secret.
    kAddressHoldsCredentials,
    // The address holds a query or fragment.
    kAddressHoldsQuery,
    // The server serves no WebDAV folder at subject(), the address.
    kNoFolderAtAddress,
    // The build's folder name under the address, subject(), is no valid
    // folder name.
    kInvalidFolderName,
  };

  CloudError(int code, const std::string& description,
             std::optional<std::chrono::seconds> retryAfter = std::nullopt)
      : std::runtime_error(description), code_(code), retryAfter_(retryAfter) {}
  // `description` is the English detail for logs and tests; `reason`,
  // `subject` and `number` are what the user is told.
  CloudError(int code, const std::string& description, Reason reason, std::string subject = {},
             std::int64_t number = 0)
      : std::runtime_error(description),
        code_(code),
        reason_(reason),
        subject_(std::move(subject)),
        number_(number) {}

  int code() const noexcept { return code_; }
  // How long the server asked the caller to wait before trying again, for
  // kServiceUnavailable and kRequestRateLimited when it said.
  std::optional<std::chrono::seconds> retryAfter() const noexcept { return retryAfter_; }
  Reason reason() const noexcept { return reason_; }
  const std::string& subject() const noexcept { return subject_; }
  std::int64_t number() const noexcept { return number_; }

 private:
  int code_;
  std::optional<std::chrono::seconds> retryAfter_;
  Reason reason_ = Reason::kUnspecified;
  std::string subject_;
  std::int64_t number_ = 0;
};

}  // namespace vexo
