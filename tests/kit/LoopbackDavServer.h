// A WebDAV server of the tests' own on 127.0.0.1, its resources in memory,
// for the ways real servers differ from Apache: the status of a PUT under a
// missing folder, conditions ignored, no locking, locks as RFC 4918 makes
// them (an empty resource, timeouts), a record read while another device
// writes it in place.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/RawServer.h"

namespace vexo::test {

// Speaks enough of RFC 4918 for the cloud store: OPTIONS, PROPFIND (depth
// 0, with the lock discovery of a locked resource), GET (with a byte
// range), PUT (If-Match, If-None-Match: *, and the If header's lock token
// and entity tag), MKCOL, DELETE, LOCK (new exclusive write locks on one
// resource, and refreshes of them) and UNLOCK. Strong ETags, new on every
// write. One request per connection, served one at a time (except a PUT
// held for refreshes, below). Paths are compared as sent, without
// decoding. Thread-safe.
class LoopbackDavServer {
 public:
  struct Behaviour {
    // The answer to a PUT or MKCOL under a missing collection: 409 as
    // RFC 4918 says, 404 as rclone and older SabreDAV answer.
    int missingParentStatus = 409;
    // The answer to a LOCK under a missing collection; 0: as
    // missingParentStatus. lighttpd answers 403.
    int missingParentLockStatus = 0;
    // Applies a PUT whatever its If-Match (and the If header's entity tag)
    // says, as rclone does.
    bool ignoresIfMatch = false;
    // Applies a PUT whatever its If-None-Match says.
    bool ignoresIfNoneMatch = false;
    // "DAV: 1,2" and working locks; false: "DAV: 1" and 405 to LOCK.
    bool offersLocking = true;
    // Answers every LOCK with this status although OPTIONS offers class 2
    // (0: locks work).
    int lockStatus = 0;
    // A LOCK of an unmapped URL makes an empty resource and answers 201, as
    // RFC 4918 says and lighttpd and SabreDAV do; false: the lock holds the
    // name only and answers 200, as Apache does.
    bool lockCreatesEmptyResource = false;
    // Grants a lock at most this many seconds (as asked in its Timeout
    // header, 0: no limit) and lets it lapse then.
    int longestLockSeconds = 0;
    // A granted lock's token is left out of the LOCK's headers (it is still
    // in the lock discovery of its body and of PROPFIND).
    bool lockTokenHeaderMissing = false;
    // A granted lock is answered without a body (its lock discovery is
    // then only in PROPFIND's answer).
    bool lockAnswerWithoutBody = false;
    // PUT replies name the new ETag (Apache's do not).
    bool tagsInPutReplies = false;
  };

  explicit LoopbackDavServer(Behaviour behaviour);
  LoopbackDavServer() : LoopbackDavServer(Behaviour()) {}
  ~LoopbackDavServer();
  LoopbackDavServer(const LoopbackDavServer&) = delete;
  LoopbackDavServer& operator=(const LoopbackDavServer&) = delete;

  // "http://127.0.0.1:PORT" + path.
  std::string url(std::string_view path = "/") const { return server_.url(path); }

  // A collection, with its parents.
  void makeCollection(const std::string& path);
  // A collection with everything in it.
  void removeCollection(const std::string& path);
  // A resource written as another client would, its parents made.
  void put(const std::string& path, const std::string& bytes);
  std::optional<std::string> resource(const std::string& path) const;
  // Every resource (not collection) path.
  std::vector<std::string> resources() const;
  // Locks `path` for another client; requests without its token get 423.
  // Returns the token ("opaquelocktoken:...", without brackets).
  std::string lockByAnother(const std::string& path);
  bool locked(const std::string& path) const;

  // The next `count` GETs of `path` answer only the first `bytes` bytes of
  // what they would (as a server writing the resource in place serves it).
  void cutShortNextReads(const std::string& path, std::size_t bytes, int count = 1);
  // The next `count` requests of `method` to `path` answer `status` and
  // change nothing.
  void failNext(const std::string& method, const std::string& path, int status, int count = 1);
  // The next PUT is read and then never answered, until the client goes.
  void stallNextPut();
  // The next request of `method` is applied, and the connection then
  // closed without an answer (a reply lost on the way).
  void loseNextReply(const std::string& method);
  // PUTs to a locked resource are read and then answered only once their
  // lock was refreshed `count` times, or has lapsed (then 412), as a slow
  // upload would be; other requests are served meanwhile.
  void holdPutsUntilRefreshed(int count);
  // How often the lock on `path` was refreshed.
  int refreshes(const std::string& path) const;

  // "METHOD path" of every request so far, in order.
  std::vector<std::string> requests() const;
  // The methods of the requests to `path`, in order.
  std::vector<std::string> methodsOn(const std::string& path) const;
  // The heads (request line and headers) of the requests of `method` to
  // `path`, in order.
  std::vector<std::string> heads(const std::string& method, const std::string& path) const;

 private:
  struct Request;
  struct Reply;
  struct Resource {
    std::string bytes;
    std::string etag;
  };
  struct Lock {
    std::string token;
    std::string owner;
    // Unset: never lapses.
    std::optional<std::chrono::steady_clock::time_point> lapses;
    int seconds = 0;
    int refreshes = 0;
  };

  static std::optional<Request> readRequest(int fd, const std::atomic<bool>& stopping);
  void serve(int fd, const std::atomic<bool>& stopping);
  // Under mutex_.
  Reply answer(const Request& request, bool& stall);
  Reply put(const Request& request);
  Reply lock(const Request& request);
  Reply propfind(const Request& request);
  bool parentExists(const std::string& path) const;
  std::string newTag();
  // Drops the locks whose time is up.
  void dropLapsedLocks();
  // Waits until the lock on `path` was refreshed as holdPutsUntilRefreshed
  // says, or is gone.
  void waitForRefreshes(std::unique_lock<std::mutex>& held, const std::string& path);
  void reply(int fd, const Request& request, const Reply& reply, const std::atomic<bool>& stopping);

  const Behaviour behaviour_;
  mutable std::mutex mutex_;
  std::set<std::string> collections_{"/"};
  std::map<std::string, Resource> resources_;
  std::map<std::string, Lock> locks_;  // by path
  std::condition_variable refreshed_;
  int holdPutsFor_ = 0;
  // PUTs held for refreshes, answered on threads of their own.
  std::vector<std::thread> heldPuts_;
  std::atomic<bool> closing_{false};
  std::map<std::string, std::pair<std::size_t, int>> cutShort_;
  std::map<std::string, std::pair<int, int>> failures_;  // "METHOD path" -> status, count
  bool stallNextPut_ = false;
  std::set<std::string> loseReplyTo_;
  // "METHOD path" and the head of each request.
  std::vector<std::pair<std::string, std::string>> requests_;
  int tags_ = 0;
  // Last, so that it stops serving before the state goes.
  RawServer server_;
};

}  // namespace vexo::test
