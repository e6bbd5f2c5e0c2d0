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
#include "platform/net/WebDavHeldLocks.h"

namespace vexo {

// Move-only. Held from take() until release() or destruction, which send
// the UNLOCK on every path (success, failure, an exception, a stop). While
// held, the token is recorded in the device's held locks, so that a run
// after a crash can release it. refresh() may run on another thread than
// the rest, but never at the same time as release().
class WebDavLock {
 public:
  enum class Outcome {
    kLocked,
    // Another client holds a lock on the resource (423).
    kBusy,
    // The server does not lock here (405, 501): save without one.
    kRefused,
    // The resource's folder is missing (409, or 404 as some servers say).
    kMissingFolder,
    // 403: a missing folder on some servers (lighttpd), a refusal of the
    // user on others; the caller tells which.
    kForbidden,
  };

  // Sends LOCK for `url` (a resource that may not exist yet) asking for
  // `timeout`. Throws the connection's CloudError, errorForStatus's for
  // 401, 429, 5xx and 507, kServiceUnavailable (reason kUnexpectedStatus)
  // for any other refusal (this save fails; locking stays on), and
  // kInternalError (reason kUnusableAnswer) for a lock granted without its
  // token, after releasing that lock through the resource's lock discovery
  // where the server names it there (or logging that it is left to lapse).
  static WebDavLock take(const WebDavConnection& connection, const WebDavHeldLocks& held, std::string url,
                         std::chrono::seconds timeout, const std::stop_token& stop);

  WebDavLock(WebDavLock&& other) noexcept;
  WebDavLock& operator=(WebDavLock&&) = delete;
  WebDavLock(const WebDavLock&) = delete;
  WebDavLock& operator=(const WebDavLock&) = delete;
  ~WebDavLock() { release(); }

  Outcome outcome() const { return outcome_; }
  // The LOCK answered 201: the server made an empty resource at the URL
  // (RFC 4918 section 7.3), which the lock now guards. For kLocked only.
  bool created() const { return created_; }
  // The time the server granted (it may shorten what was asked); for
  // kLocked only.
  std::chrono::seconds granted() const { return granted_; }

  // The If header of a request under the lock: "(<token>)", with the
  // entity tag the resource must have when `etag` is given:
  // "(<token> ["etag"])". For kLocked only.
  std::string ifHeader(const std::optional<std::string>& etag) const;

  // Asks the server to start the lock's timeout again (RFC 4918 section
  // 9.10.2), for the time first asked. False when the server refused or
  // could not be asked; the lock then lapses at its time.
  bool refresh(const std::stop_token& stop);

  // Sends UNLOCK once, with a stop token and deadline of its own, so a
  // cancelled save still lets go. The held locks forget the token when the
  // server released it or holds no such lock; when the UNLOCK failed it
  // stays recorded for the next run. Does nothing unless kLocked and still
  // held.
  void release() noexcept;

 private:
  WebDavLock(const WebDavConnection* connection, const WebDavHeldLocks* held, std::string url,
             Outcome outcome)
      : connection_(connection), held_(held), url_(std::move(url)), outcome_(outcome) {}

  const WebDavConnection* connection_;
  const WebDavHeldLocks* held_;
  std::string url_;
  Outcome outcome_;
  bool created_ = false;
  // "<opaquelocktoken:...>" as the server sent it; empty once released.
  std::string token_;
  std::chrono::seconds asked_{0};
  std::chrono::seconds granted_{0};
};

// Sends UNLOCK of `token` for `url`, with a deadline of its own and no
// stop. True when the server no longer holds the lock (released now, or
// gone already: 2xx, 404, 409, 412); false when it could not be asked or
// failed (the lock may still be held).
bool sendUnlock(const WebDavConnection& connection, const std::string& url, const std::string& token) noexcept;

}  // namespace vexo
