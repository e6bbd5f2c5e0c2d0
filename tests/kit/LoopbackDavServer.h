// A WebDAV server of the tests' own on 127.0.0.1, its resources in memory,
// for the ways real servers differ from Apache: the status of a PUT under a
// missing folder, conditions ignored, no locking, a record read while
// another device writes it in place.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/RawServer.h"

namespace vexo::test {

// Speaks enough of RFC 4918 for the cloud store: OPTIONS, PROPFIND (depth
// 0), GET (with a byte range), PUT (If-Match, If-None-Match: *, and the If
// header's lock token and entity tag), MKCOL, DELETE, LOCK and UNLOCK
// (exclusive write locks on one resource, no timeouts). Strong ETags, new
// on every write. One request per connection. Paths are compared as sent,
// without decoding. Thread-safe.
class LoopbackDavServer {
 public:
  struct Behaviour {
    // The answer to a PUT, LOCK or MKCOL under a missing collection: 409 as
    // RFC 4918 says, 404 as rclone and older SabreDAV answer.
    int missingParentStatus = 409;
    // Applies every PUT whatever its If-Match, If-None-Match or If header
    // says, as rclone does.
    bool ignoresConditions = false;
    // "DAV: 1,2" and working locks; false: "DAV: 1" and 405 to LOCK.
    bool offersLocking = true;
    // Answers every LOCK with this status although OPTIONS offers class 2
    // (0: locks work).
    int lockStatus = 0;
    // PUT replies name the new ETag (Apache's do not).
    bool tagsInPutReplies = false;
  };

  explicit LoopbackDavServer(Behaviour behaviour);
  LoopbackDavServer() : LoopbackDavServer(Behaviour()) {}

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
  void lockByAnother(const std::string& path);
  bool locked(const std::string& path) const;

  // The next `count` GETs of `path` answer only the first `bytes` bytes of
  // what they would (as a server writing the resource in place serves it).
  void cutShortNextReads(const std::string& path, std::size_t bytes, int count = 1);
  // The next `count` requests of `method` to `path` answer `status` and
  // change nothing.
  void failNext(const std::string& method, const std::string& path, int status, int count = 1);
  // The next PUT is read and then never answered, until the client goes.
  void stallNextPut();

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

  static std::optional<Request> readRequest(int fd, const std::atomic<bool>& stopping);
  void serve(int fd, const std::atomic<bool>& stopping);
  // Under mutex_.
  Reply answer(const Request& request, bool& stall);
  Reply put(const Request& request);
  Reply lock(const Request& request);
  bool parentExists(const std::string& path) const;
  std::string newTag();

  const Behaviour behaviour_;
  mutable std::mutex mutex_;
  std::set<std::string> collections_{"/"};
  std::map<std::string, Resource> resources_;
  std::map<std::string, std::string> locks_;  // path -> token
  std::map<std::string, std::pair<std::size_t, int>> cutShort_;
  std::map<std::string, std::pair<int, int>> failures_;  // "METHOD path" -> status, count
  bool stallNextPut_ = false;
  // "METHOD path" and the head of each request.
  std::vector<std::pair<std::string, std::string>> requests_;
  int tags_ = 0;
  // Last, so that it stops serving before the state goes.
  RawServer server_;
};

}  // namespace vexo::test
