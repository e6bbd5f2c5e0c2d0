#include "platform/net/WebDavLock.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "platform/net/CloudRecordFormat.h"
#include "platform/net/CurlText.h"

namespace vexo {
namespace {

using net::asciiLowercase;

using namespace std::chrono_literals;

// Letting go must not wait long on a server that stopped answering: the
// lock lapses at its timeout anyway.
constexpr std::chrono::seconds kUnlockDeadline{10};

// The seconds of "Second-N" at `at` in `lower`.
std::optional<std::chrono::seconds> secondsAt(const std::string& lower, std::size_t at) {
  if (lower.compare(at, 7, "second-") != 0) return std::nullopt;
  at += 7;
  std::int64_t value = 0;
  const std::size_t start = at;
  while (at < lower.size() && at - start < 9 && std::isdigit(static_cast<unsigned char>(lower[at]))) {
    value = value * 10 + (lower[at++] - '0');
  }
  if (at == start) return std::nullopt;
  return std::chrono::seconds(value);
}

// The timeout the server granted: its Timeout header (lighttpd) or the
// lock discovery of its body (Apache), when either names a finite one.
std::optional<std::chrono::seconds> grantedTimeout(const HttpResponse& response) {
  if (std::optional<std::string> header = response.header("Timeout")) {
    std::string lower = asciiLowercase(*header);
    const std::size_t start = lower.find_first_not_of(" \t");
    if (start != std::string::npos) {
      if (auto seconds = secondsAt(lower, start)) return seconds;
    }
  }
  const std::string lower = asciiLowercase(response.body);
  const std::size_t element = lower.find("timeout>");
  if (element == std::string::npos) return std::nullopt;
  const std::size_t second = lower.find("second-", element);
  if (second == std::string::npos || second > element + 64) return std::nullopt;
  return secondsAt(lower, second);
}

// "<...>" with nothing that could end the If header early.
bool isLockToken(std::string_view token) {
  return token.size() > 2 && token.front() == '<' && token.back() == '>' &&
         token.find_first_of("<>()\r\n\t", 1) == token.size() - 1;
}

// The token of the active lock whose owner holds `ownerId`, from a lock
// discovery (a PROPFIND answer or a LOCK's body), as "<...>".
std::optional<std::string> discoveredToken(const std::string& body, const std::string& ownerId) {
  const std::string lower = asciiLowercase(body);
  for (std::size_t at = lower.find("activelock>"); at != std::string::npos;
       at = lower.find("activelock>", at + 1)) {
    const std::size_t end = lower.find("activelock>", at + 1);
    const std::string_view block = std::string_view(body).substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (block.find(ownerId) == std::string_view::npos) continue;
    const std::string blockLower = asciiLowercase(std::string(block));
    const std::size_t tokenAt = blockLower.find("locktoken>");
    if (tokenAt == std::string::npos) continue;
    const std::size_t href = blockLower.find("href>", tokenAt);
    if (href == std::string::npos) continue;
    const std::size_t close = block.find('<', href + 5);
    std::string_view value = block.substr(href + 5, close == std::string::npos ? 0 : close - href - 5);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
    const std::string token = "<" + std::string(value) + ">";
    if (isLockToken(token)) return token;
  }
  return std::nullopt;
}

// A lock granted without its token: found through the resource's lock
// discovery and released, or left to lapse.
void releaseUnnamedLock(const WebDavConnection& connection, const std::string& url,
                        const std::string& lockBody, const std::string& ownerId,
                        std::chrono::seconds granted) {
  std::optional<std::string> token = discoveredToken(lockBody, ownerId);
  if (!token) {
    try {
      HttpRequest request = connection.request("PROPFIND", url);
      request.headers.emplace_back("Depth", "0");
      request.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
      request.body =
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
          "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:lockdiscovery/></D:prop></D:propfind>";
      request.limit = 256 * 1024;
      request.idleTimeout = kUnlockDeadline;
      request.deadline = kUnlockDeadline;
      const HttpResponse response = connection.send(request, std::stop_token());
      if (response.status == 207 || response.status == 200) token = discoveredToken(response.body, ownerId);
    } catch (...) {
    }
  }
  if (token && sendUnlock(connection, url, *token)) return;
  std::fprintf(stderr,
               "vexo-companion: the WebDAV server granted a lock on %s without its Lock-Token and does not "
               "name it in the lock discovery; it is left to lapse within %lld s\n",
               url.c_str(), static_cast<long long>(granted.count()));
}

}  // namespace

bool sendUnlock(const WebDavConnection& connection, const std::string& url, const std::string& token) noexcept {
  try {
    HttpRequest request = connection.request("UNLOCK", url);
    request.headers.emplace_back("Lock-Token", token);
    request.discardBody = true;
    request.idleTimeout = kUnlockDeadline;
    request.deadline = kUnlockDeadline;
    const long status = connection.send(request, std::stop_token()).status;
    return (status >= 200 && status <= 299) || status == 404 || status == 409 || status == 412;
  } catch (...) {
    return false;
  }
}

WebDavLock WebDavLock::take(const WebDavConnection& connection, const WebDavHeldLocks& held, std::string url,
                            std::chrono::seconds timeout, const std::stop_token& stop) {
  // The owner names this lock alone, so that it can be told from another
  // device's in a lock discovery.
  const std::string ownerId = "vexo-companion " + CloudRecordFormat::newSaveId();
  HttpRequest request = connection.request("LOCK", url);
  request.headers.emplace_back("Timeout", "Second-" + std::to_string(timeout.count()));
  request.headers.emplace_back("Depth", "0");
  request.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  request.body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner>" +
      ownerId + "</D:owner></D:lockinfo>";
  request.limit = 64 * 1024;
  const HttpResponse response = connection.send(request, stop);
  Outcome outcome = Outcome::kLocked;
  switch (response.status) {
    case 200:
    case 201:
      break;
    case 423:
      outcome = Outcome::kBusy;
      break;
    case 404:
    case 409:
      outcome = Outcome::kMissingFolder;
      break;
    case 403:
      outcome = Outcome::kForbidden;
      break;
    case 405:
    case 501:
      outcome = Outcome::kRefused;
      break;
    default:
      if (response.status == 401 || response.status == 429 || response.status == 507 ||
          (response.status >= 300 && response.status <= 399) || response.status >= 500) {
        throw errorForStatus(response, "lock");
      }
      // A refusal of this LOCK, not of locking: the next save locks again.
      throw CloudError(CloudError::kServiceUnavailable,
                       "The WebDAV server refused to lock " + url + " (it answered " +
                           std::to_string(response.status) + "); nothing was saved.",
                       CloudError::Reason::kUnexpectedStatus, {}, response.status);
  }
  if (outcome != Outcome::kLocked) return WebDavLock(&connection, &held, std::move(url), outcome);

  WebDavLock lock(&connection, &held, std::move(url), Outcome::kLocked);
  lock.created_ = response.status == 201;
  lock.asked_ = timeout;
  lock.granted_ = std::min(timeout, grantedTimeout(response).value_or(timeout));
  const std::optional<std::string> token = response.header("Lock-Token");
  if (!token || !isLockToken(*token)) {
    releaseUnnamedLock(connection, lock.url_, response.body, ownerId, lock.granted_);
    throw CloudError(CloudError::kInternalError, "The WebDAV server granted a lock without its token.",
                     CloudError::Reason::kUnusableAnswer);
  }
  lock.token_ = *token;
  held.add({lock.url_, lock.token_});
  return lock;
}

WebDavLock::WebDavLock(WebDavLock&& other) noexcept
    : connection_(other.connection_),
      held_(other.held_),
      url_(std::move(other.url_)),
      outcome_(other.outcome_),
      created_(other.created_),
      token_(std::exchange(other.token_, std::string())),
      asked_(other.asked_),
      granted_(other.granted_) {}

std::string WebDavLock::ifHeader(const std::optional<std::string>& etag) const {
  return "(" + token_ + (etag ? " [" + *etag + "]" : std::string()) + ")";
}

bool WebDavLock::refresh(const std::stop_token& stop) {
  if (token_.empty()) return false;
  try {
    HttpRequest request = connection_->request("LOCK", url_);
    request.headers.emplace_back("Timeout", "Second-" + std::to_string(asked_.count()));
    request.headers.emplace_back("If", "(" + token_ + ")");
    request.limit = 64 * 1024;
    request.idleTimeout = 30s;
    request.deadline = 60s;
    const HttpResponse response = connection_->send(request, stop);
    if (response.status != 200) return false;
    granted_ = std::min(asked_, grantedTimeout(response).value_or(asked_));
    return true;
  } catch (...) {
    return false;
  }
}

void WebDavLock::release() noexcept {
  if (token_.empty()) return;
  const WebDavHeldLocks::Entry entry{url_, std::exchange(token_, std::string())};
  if (sendUnlock(*connection_, entry.url, entry.token)) {
    held_->remove(entry);
  } else {
    held_->keep(entry);
  }
}

}  // namespace vexo
