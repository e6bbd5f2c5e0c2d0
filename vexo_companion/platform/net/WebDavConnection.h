// The requests of one WebDAV user and the reading of the server's answers,
// shared by the cloud store's parts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/CloudError.h"
#include "platform/HttpClient.h"

namespace vexo {

// Thread-safe: every call leaves the object as it was.
class WebDavConnection {
 public:
  // `authorization` is the whole Authorization header value; it is sent
  // with every request and nowhere else.
  WebDavConnection(std::shared_ptr<HttpClient> client, std::string authorization);

  // A request carrying the credentials.
  HttpRequest request(std::string method, std::string url) const;

  // The server's answer, whatever its status. Throws CloudError for a
  // transport failure: cancellation kOperationCancelled; no connection
  // kNetworkUnavailable; a dropped or timed-out connection kNetworkFailure;
  // certificate, TLS and address failures kInternalError (reason
  // kConnectionFailed with the URL-loading code).
  HttpResponse send(const HttpRequest& request, const std::stop_token& stop) const;

 private:
  std::shared_ptr<HttpClient> client_;
  std::string authorization_;
};

// The error for an answer no caller took as a result; `what` names the
// request in the description ("save rime-learned-v1"). 401, 403 ->
// kNotAuthenticated; 412 -> kServerRecordChanged; 413 -> kLimitExceeded; 423
// -> kZoneBusy; 429 -> kRequestRateLimited and 5xx -> kServiceUnavailable,
// both with Retry-After; 507 -> kQuotaExceeded; 3xx -> kInternalError (reason
// kRedirected to Location); anything else kInternalError (reason
// kUnexpectedStatus).
CloudError errorForStatus(const HttpResponse& response, const std::string& what);

// A strong entity tag: a quoted string without the weak prefix. Only such a
// tag makes If-Match compare bytes: with a weak one every If-Match fails
// (RFC 9110 compares If-Match strongly), and without one there is nothing to
// compare.
bool isStrongETag(std::string_view tag);

// kInternalError (reason kNoStrongETag) for `recordName`.
CloudError noStrongETag(std::string_view recordName);

// An HTTP date as seconds since 1970; nullopt when absent or unreadable.
std::optional<std::int64_t> httpDate(const std::optional<std::string>& text);

}  // namespace vexo
