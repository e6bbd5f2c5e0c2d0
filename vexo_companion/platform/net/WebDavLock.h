// An exclusive WebDAV write lock on one resource. Apache checks If-Match
// when a PUT starts and reads the body after it, so two conditional PUTs on
// one tag both succeed; a lock taken before the PUT makes save-if-unchanged
// atomic there: the server grants it to one client at a time (another gets
// 423) and refuses writes that do not carry its token.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/HttpClient.h"
#include "platform/net/WebDavConnection.h"

namespace vexo {

// Move-only. Held from take() until release() or destruction, which send
// the UNLOCK on every path (success, failure, an exception, a stop).
// One thread at a time per object.
class WebDavLock {
 public:
  enum class Outcome {
    kLocked,
    // Another client holds a lock on the resource (423).
    kBusy,
    // The server offers no usable locking here (405, 501 and the like): save
    // without one.
    kRefused,
    // The resource's folder is missing (409, or 404 as some servers say).
    kMissingFolder,
  };

  // Sends LOCK for `url` (a resource that may not exist yet: the lock then
  // holds its name) asking for `timeout`. Throws the connection's CloudError,
  // and errorForStatus's for answers not listed in Outcome, and kInternalError
  // (reason kUnusableAnswer) for a lock granted without its token.
  static WebDavLock take(const WebDavConnection& connection, std::string url,
                         std::chrono::seconds timeout, const std::stop_token& stop);

  WebDavLock(WebDavLock&& other) noexcept;
  WebDavLock& operator=(WebDavLock&&) = delete;
  WebDavLock(const WebDavLock&) = delete;
  WebDavLock& operator=(const WebDavLock&) = delete;
  ~WebDavLock() { release(); }

  Outcome outcome() const { return outcome_; }
  // The time the server granted (it may shorten what was asked); for
  // kLocked only.
  std::chrono::seconds granted() const { return granted_; }

  // The If header of a request under the lock: "(<token>)", with the
  // entity tag the resource must have when `etag` is given:
  // "(<token> ["etag"])". For kLocked only.
  std::string ifHeader(const std::optional<std::string>& etag) const;

  // Sends UNLOCK once, with a stop token and deadline of its own, so a
  // cancelled save still lets go; any failure is ignored (the lock then
  // lapses at its timeout). Does nothing unless kLocked and still held.
  void release() noexcept;

 private:
  WebDavLock(const WebDavConnection* connection, std::string url, Outcome outcome)
      : connection_(connection), url_(std::move(url)), outcome_(outcome) {}

  const WebDavConnection* connection_;
  std::string url_;
  Outcome outcome_;
  // "<opaquelocktoken:...>" as the server sent it; empty once released.
  std::string token_;
  std::chrono::seconds granted_{0};
};

}  // namespace vexo
