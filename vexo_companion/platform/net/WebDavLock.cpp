#include "platform/net/WebDavLock.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace vexo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLockInfo =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
    "<D:locktype><D:write/></D:locktype><D:owner>vexo-companion</D:owner></D:lockinfo>";

// Letting go must not wait long on a server that stopped answering: the
// lock lapses at its timeout anyway.
constexpr std::chrono::seconds kUnlockDeadline{10};

// The timeout the answer's lock discovery names ("Second-N"), when it names
// a finite one.
std::optional<std::chrono::seconds> grantedTimeout(const std::string& body) {
  std::string lower = body;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t element = lower.find("timeout>");
  if (element == std::string::npos) return std::nullopt;
  const std::size_t second = lower.find("second-", element);
  if (second == std::string::npos || second > element + 64) return std::nullopt;
  std::size_t at = second + 7;
  std::int64_t value = 0;
  const std::size_t start = at;
  while (at < lower.size() && at - start < 9 && std::isdigit(static_cast<unsigned char>(lower[at]))) {
    value = value * 10 + (lower[at++] - '0');
  }
  if (at == start) return std::nullopt;
  return std::chrono::seconds(value);
}

// "<...>" with nothing that could end the If header early.
bool isLockToken(std::string_view token) {
  return token.size() > 2 && token.front() == '<' && token.back() == '>' &&
         token.find_first_of("<>()\r\n", 1) == token.size() - 1;
}

}  // namespace

WebDavLock WebDavLock::take(const WebDavConnection& connection, std::string url,
                            std::chrono::seconds timeout, const std::stop_token& stop) {
  HttpRequest request = connection.request("LOCK", url);
  request.headers.emplace_back("Timeout", "Second-" + std::to_string(timeout.count()));
  request.headers.emplace_back("Depth", "0");
  request.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  request.body = std::string(kLockInfo);
  request.limit = 64 * 1024;
  const HttpResponse response = connection.send(request, stop);
  switch (response.status) {
    case 200:
    case 201:
      break;
    case 423:
      return WebDavLock(&connection, std::move(url), Outcome::kBusy);
    case 404:
    case 409:
      return WebDavLock(&connection, std::move(url), Outcome::kMissingFolder);
    case 400:
    case 405:
    case 415:
    case 422:
    case 501:
      return WebDavLock(&connection, std::move(url), Outcome::kRefused);
    default:
      throw errorForStatus(response, "lock");
  }
  WebDavLock lock(&connection, std::move(url), Outcome::kLocked);
  const std::optional<std::string> token = response.header("Lock-Token");
  if (!token || !isLockToken(*token)) {
    throw CloudError(CloudError::kInternalError, "The WebDAV server granted a lock without its token.",
                     CloudError::Reason::kUnusableAnswer);
  }
  lock.token_ = *token;
  lock.granted_ = std::min(timeout, grantedTimeout(response.body).value_or(timeout));
  return lock;
}

WebDavLock::WebDavLock(WebDavLock&& other) noexcept
    : connection_(other.connection_),
      url_(std::move(other.url_)),
      outcome_(other.outcome_),
      token_(std::exchange(other.token_, std::string())),
      granted_(other.granted_) {}

std::string WebDavLock::ifHeader(const std::optional<std::string>& etag) const {
  return "(" + token_ + (etag ? " [" + *etag + "]" : std::string()) + ")";
}

void WebDavLock::release() noexcept {
  if (token_.empty()) return;
  try {
    HttpRequest request = connection_->request("UNLOCK", url_);
    request.headers.emplace_back("Lock-Token", token_);
    request.discardBody = true;
    request.idleTimeout = kUnlockDeadline;
    request.deadline = kUnlockDeadline;
    token_.clear();
    connection_->send(request, std::stop_token());
  } catch (...) {
    // The lock lapses at its timeout.
  }
}

}  // namespace vexo
