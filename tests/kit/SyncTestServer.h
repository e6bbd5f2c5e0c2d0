// A real sync server on the loopback interface, for tests of the HTTP client
// and of the learned-word sync. Link vexo_testkit_http.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo::test {

// Serves the sync API below baseUrl(), which carries a path prefix
// ("http://127.0.0.1:PORT/sync/") so that tests see the client keep it:
//
//   GET  <base>v1/files            200, a JSON array of {"path", "digest",
//                                  "size"}, one per stored file, by path
//   GET  <base>v1/files/<path>     200 with the stored bytes; 404 when none
//   PUT  <base>v1/files/<path>     stores the body when "X-Base-Digest" is the
//                                  stored file's digest, or "new" when there
//                                  is none; 409 otherwise (also when the
//                                  header is missing); 200 with the new entry
//                                  as JSON
//
// <path> is whatever follows "v1/files/" (percent-decoded), the snapshot path
// "folder/name.userdb.txt" in practice. Every request must carry
// "Authorization: Bearer <key>", else 401. Digests are lowercase hexadecimal
// SHA-256. Other paths answer 404, other methods there 405.
//
// Started by the constructor on a free port (bound to port 0), stopped by the
// destructor. Every member is thread-safe.
class SyncTestServer {
 public:
  enum class Transport {
    kHttp4,  // http on 127.0.0.1
    kHttp6,  // http on [::1]; check ipv6LoopbackAvailable() first
    kHttps,  // https on 127.0.0.1, certificate from caFile()
  };

  // 64 lowercase hexadecimal digits, the form a sync key takes.
  static constexpr std::string_view kDefaultKey =
      "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

  // Throws std::runtime_error when it cannot start.
  explicit SyncTestServer(Transport transport = Transport::kHttp4,
                          std::string key = std::string(kDefaultKey));
  ~SyncTestServer();
  SyncTestServer(const SyncTestServer&) = delete;
  SyncTestServer& operator=(const SyncTestServer&) = delete;

  // Whether this machine can listen on [::1]; a test of kHttp6 skips with a
  // message when it cannot.
  static bool ipv6LoopbackAvailable();

  // "http://127.0.0.1:PORT/sync/", "http://[::1]:PORT/sync/" or
  // "https://127.0.0.1:PORT/sync/"; always ends in "/".
  const std::string& baseUrl() const;
  int port() const;
  const std::string& key() const;
  // kHttps: the PEM file of the certificate authority, made at start, that
  // signed the server's certificate (for localhost, 127.0.0.1 and ::1).
  // Pass it as HttpClient::Options::caFile. nullopt for http.
  std::optional<std::filesystem::path> caFile() const;

  // The store: path -> bytes.
  std::map<std::string, std::string> files() const;
  void put(const std::string& path, std::string bytes);
  void remove(const std::string& path);

  // Every request that reached the server, in arrival order (those cut short
  // by a fault too). Header names as sent; the list is ordered by name, and
  // cpp-httplib leaves out headers with an empty value.
  struct Request {
    std::string method;
    std::string target;  // as sent: path and query, not decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name, compared without regard to ASCII case.
    std::optional<std::string> header(std::string_view name) const;
  };
  std::vector<Request> requests() const;
  void clearRequests();

  // Faults. A fault is armed for a method ("GET", "PUT") and a path relative
  // to "<base>v1/files/", "" meaning the manifest ("<base>v1/files"), and
  // fires on the next `times` matching requests (kAlways: until
  // clearFaults()). A request fires at most one fault: of those that match,
  // the one added first. A request that fires a fault is still recorded.
  //
  // These replace the answer, whatever the key; the request changes nothing
  // in the store:
  //   redirect()        302 with Location "<base>redirected/v1/files/<path>"
  //                     (an absolute URL on this server); requests there are
  //                     answered 200 and counted by redirectTargetHits()
  //   unauthorized()    401, whatever the key
  //   oversized(n)      200 with n bytes of '#' (Content-Length n), streamed
  //   body(bytes)       200 with exactly these bytes: a manifest override is
  //                     addFault("GET", "", Fault::body(json), kAlways)
  //
  // These take the normal answer (a 401 for a wrong key, a 409 for a stale
  // base; a PUT that succeeds still stores its body) and change how it is
  // delivered:
  //   wrongDigest()     the answer's body with "\n" appended, so its digest
  //                     is no longer the manifest's (still a valid snapshot)
  //   trickle(interval) the body one byte per interval
  //   dropConnection(n) announces max(n + 1, body size) bytes, sends the
  //                     first n (padded with '#'), then closes the connection
  struct Fault {
    enum class Kind { kRedirect, kUnauthorized, kOversized, kBody, kWrongDigest, kTrickle, kDrop };
    Kind kind;
    std::size_t size = 0;                   // kOversized, kDrop
    std::chrono::milliseconds interval{0};  // kTrickle
    std::string bytes;                      // kBody

    static Fault redirect() { return Fault(Kind::kRedirect); }
    static Fault unauthorized() { return Fault(Kind::kUnauthorized); }
    static Fault oversized(std::size_t size) { return Fault(Kind::kOversized, size); }
    static Fault body(std::string bytes) { return Fault(Kind::kBody, 0, {}, std::move(bytes)); }
    static Fault wrongDigest() { return Fault(Kind::kWrongDigest); }
    static Fault trickle(std::chrono::milliseconds interval) {
      return Fault(Kind::kTrickle, 0, interval);
    }
    static Fault dropConnection(std::size_t after = 0) { return Fault(Kind::kDrop, after); }

    explicit Fault(Kind kind, std::size_t size = 0, std::chrono::milliseconds interval = {},
                   std::string bytes = {})
        : kind(kind), size(size), interval(interval), bytes(std::move(bytes)) {}
  };
  static constexpr int kAlways = -1;
  void addFault(std::string method, std::string path, Fault fault, int times = 1);
  void clearFaults();
  // How many requests reached the redirect target (the client must never
  // follow a redirect, so a correct client keeps this at 0).
  int redirectTargetHits() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexo::test
