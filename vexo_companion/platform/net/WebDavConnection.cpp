#include "platform/net/WebDavConnection.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>

#include "platform/UrlError.h"

namespace vexo {
namespace {

// Retry-After: delta seconds or an HTTP date.
std::optional<std::chrono::seconds> retryAfter(const HttpResponse& response) {
  std::optional<std::string> value = response.header("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  if (std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value->size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stoll(*value));
  }
  std::optional<std::int64_t> when = httpDate(value);
  if (!when) return std::nullopt;
  return std::chrono::seconds(std::max<std::int64_t>(0, *when - std::time(nullptr)));
}

CloudError errorForTransport(const UrlError& error) {
  switch (error.code()) {
    case UrlError::kCancelled:
      return CloudError(CloudError::kOperationCancelled, "cancelled");
    case UrlError::kCannotFindHost:
    case UrlError::kCannotConnectToHost:
    case UrlError::kDNSLookupFailed:
    case UrlError::kNotConnectedToInternet:
      return CloudError(CloudError::kNetworkUnavailable,
                        std::string("The WebDAV server cannot be reached: ") + error.what());
    case UrlError::kServerCertificateUntrusted:
    case UrlError::kSecureConnectionFailed:
    case UrlError::kClientCertificateRequired:
    case UrlError::kBadURL:
    case UrlError::kUnsupportedURL:
      return CloudError(CloudError::kInternalError,
                        std::string("The WebDAV server cannot be used: ") + error.what(),
                        CloudError::Reason::kConnectionFailed, {}, error.code());
    default:
      return CloudError(CloudError::kNetworkFailure,
                        std::string("The connection to the WebDAV server failed: ") + error.what());
  }
}

}  // namespace

WebDavConnection::WebDavConnection(std::shared_ptr<HttpClient> client, std::string authorization)
    : client_(std::move(client)), authorization_(std::move(authorization)) {}

HttpRequest WebDavConnection::request(std::string method, std::string url) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", authorization_);
  return request;
}

HttpResponse WebDavConnection::send(const HttpRequest& request, const std::stop_token& stop) const {
  try {
    return client_->send(request, stop);
  } catch (const UrlError& error) {
    throw errorForTransport(error);
  }
}

CloudError errorForStatus(const HttpResponse& response, const std::string& what) {
  const long status = response.status;
  const std::string where = " (" + what + ")";
  switch (status) {
    case 401:
    case 403:
      return CloudError(CloudError::kNotAuthenticated,
                        "The WebDAV server refused the user name or password" + where + ".");
    case 412:
      return CloudError(CloudError::kServerRecordChanged,
                        "The record changed on the WebDAV server" + where + ".",
                        CloudError::Reason::kRecordChanged);
    case 413:
      return CloudError(CloudError::kLimitExceeded,
                        "The WebDAV server refused a record this large" + where + ".",
                        CloudError::Reason::kRecordTooLarge);
    case 423:
      return CloudError(CloudError::kZoneBusy, "The record is locked on the WebDAV server" + where + ".");
    case 429:
      return CloudError(CloudError::kRequestRateLimited,
                        "The WebDAV server asks to slow down" + where + ".", retryAfter(response));
    case 507:
      return CloudError(CloudError::kQuotaExceeded, "The WebDAV storage is full" + where + ".");
    default:
      break;
  }
  if (status >= 500 && status <= 599) {
    return CloudError(CloudError::kServiceUnavailable,
                      "The WebDAV server answered " + std::to_string(status) + where + ".",
                      retryAfter(response));
  }
  if (status >= 300 && status <= 399) {
    const std::string location = response.header("Location").value_or("(none)");
    return CloudError(CloudError::kInternalError,
                      "The WebDAV server redirects" + where + "; set the address it points to: " + location,
                      CloudError::Reason::kRedirected, location);
  }
  return CloudError(CloudError::kInternalError,
                    "The WebDAV server answered " + std::to_string(status) + where + ".",
                    CloudError::Reason::kUnexpectedStatus, {}, status);
}

bool isStrongETag(std::string_view tag) {
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' &&
         tag.find('"', 1) == tag.size() - 1;
}

CloudError noStrongETag(std::string_view recordName) {
  return CloudError(CloudError::kInternalError,
                    "The WebDAV server gives no strong ETag for " + std::string(recordName) +
                        ", so it cannot tell saves from two devices apart. Set it to send strong "
                        "ETags (on Apache, for example, FileETag Digest).",
                    CloudError::Reason::kNoStrongETag, std::string(recordName));
}

std::optional<std::int64_t> httpDate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  time_t time = curl_getdate(text->c_str(), nullptr);
  if (time == -1) return std::nullopt;
  return static_cast<std::int64_t>(time);
}

}  // namespace vexo
