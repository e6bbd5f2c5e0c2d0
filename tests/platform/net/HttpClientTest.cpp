#include "platform/HttpClient.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/Digest.h"
#include "kit/RawServer.h"
#include "kit/SyncTestServer.h"
#include "kit/TempDir.h"
#include "platform/UrlError.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using test::holdUntilClosed;
using test::RawServer;
using test::readHead;
using test::ScopedEnv;
using test::sendAll;
using test::stall;
using test::SyncTestServer;
using Transport = SyncTestServer::Transport;
using Clock = std::chrono::steady_clock;

// A port on which nothing listens: bound, so no one else takes it meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// --- Helpers. ---

HttpRequest request(std::string method, std::string url, const SyncTestServer* server = nullptr) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  if (server) r.headers.emplace_back("Authorization", "Bearer " + server->key());
  r.limit = 1 << 20;
  return r;
}

std::shared_ptr<HttpClient> clientFor(const SyncTestServer& server) {
  return makeCurlHttpClient({server.caFile()});
}

// The UrlError code `send` fails with; a test failure when it answers.
std::int64_t failure(HttpClient& client, const HttpRequest& r, std::stop_token stop = {}) {
  try {
    HttpResponse response = client.send(r, stop);
    ADD_FAILURE() << r.url << " answered " << response.status;
  } catch (const UrlError& error) {
    return error.code();
  }
  return 0;
}

const char* transportName(Transport t) {
  switch (t) {
    case Transport::kHttp4: return "http_v4";
    case Transport::kHttp6: return "http_v6";
    case Transport::kHttps: return "https";
  }
  return "?";
}

class HttpClientTransport : public testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::kHttp6 && !SyncTestServer::ipv6LoopbackAvailable()) {
      GTEST_SKIP() << "this machine has no IPv6 loopback ([::1])";
    }
    server_.emplace(GetParam());
  }
  std::optional<SyncTestServer> server_;
};

// --- Requests and answers over each transport. ---

TEST_P(HttpClientTransport, PutThenGetKeepBytesHeadersAndThePathPrefix) {
  SyncTestServer& server = *server_;
  auto client = clientFor(server);
  const std::string bytes("#@/db_name\tluna\r\nnul:\0:end\n", 26);
  const std::string path = "dev-1/luna.userdb.txt";

  HttpRequest put = request("PUT", server.baseUrl() + "v1/files/" + path, &server);
  put.headers.emplace_back("X-Base-Digest", "new");
  put.body = bytes;
  HttpResponse stored = client->send(put);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.header("CONTENT-type"), "application/json");
  EXPECT_EQ(server.files(), (std::map<std::string, std::string>{{path, bytes}}));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].target, "/sync/v1/files/" + path);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + server.key());
  EXPECT_EQ(seen[0].header("X-Base-Digest"), "new");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(bytes.size()));
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].body, bytes);

  HttpResponse manifest = client->send(request("GET", server.baseUrl() + "v1/files", &server));
  EXPECT_EQ(manifest.status, 200);
  auto entries = nlohmann::json::parse(manifest.body);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["path"], path);
  EXPECT_EQ(entries[0]["digest"], sha256Hex(bytes));
  EXPECT_EQ(entries[0]["size"], bytes.size());

  HttpResponse file = client->send(request("GET", server.baseUrl() + "v1/files/" + path, &server));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, bytes);
  EXPECT_FALSE(file.truncated);
  EXPECT_EQ(server.requests().back().header("X-Base-Digest"), std::nullopt);

  // A present empty body is sent as one (Content-Length 0).
  HttpRequest empty = request("PUT", server.baseUrl() + "v1/files/dev-1/empty.userdb.txt", &server);
  empty.headers.emplace_back("X-Base-Digest", "new");
  empty.body = "";
  EXPECT_EQ(client->send(empty).status, 200);
  EXPECT_EQ(server.requests().back().header("Content-Length"), "0");
  EXPECT_EQ(server.files().at("dev-1/empty.userdb.txt"), "");
}

TEST_P(HttpClientTransport, DroppedConnectionIsConnectionLost) {
  SyncTestServer& server = *server_;
  server.put("a/b.userdb.txt", std::string(100, 'x'));
  auto client = clientFor(server);
  for (std::size_t after : {std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE(after);
    server.addFault("GET", "a/b.userdb.txt", SyncTestServer::Fault::dropConnection(after));
    EXPECT_EQ(failure(*client, request("GET", server.baseUrl() + "v1/files/a/b.userdb.txt", &server)),
              UrlError::kNetworkConnectionLost);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpClientTransport,
                         testing::Values(Transport::kHttp4, Transport::kHttp6, Transport::kHttps),
                         [](const auto& info) { return transportName(info.param); });

TEST(HttpClient, HttpsWithTheSystemTrustStoreRefusesATestCertificate) {
  SyncTestServer server(Transport::kHttps);
  auto client = makeCurlHttpClient();
  EXPECT_EQ(failure(*client, request("GET", server.baseUrl() + "v1/files", &server)),
            UrlError::kServerCertificateUntrusted);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, StatusesAreAnswersNotFailures) {
  SyncTestServer server;
  server.put("a/b.userdb.txt", "v1");
  auto client = clientFor(server);
  struct Case {
    const char* name;
    const char* method;
    std::string key;
    std::optional<std::string> base;
    long status;
  };
  const std::string key(SyncTestServer::kDefaultKey);
  const std::string stale = sha256Hex("v0");
  const Case cases[] = {
      {"wrong key", "GET", std::string(64, 'f'), std::nullopt, 401},
      {"no base", "PUT", key, std::nullopt, 409},
      {"stale base", "PUT", key, stale, 409},
      {"new over a stored file", "PUT", key, "new", 409},
      {"current base", "PUT", key, sha256Hex("v1"), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r = request(c.method, server.baseUrl() + "v1/files/a/b.userdb.txt");
    r.headers.emplace_back("Authorization", "Bearer " + c.key);
    if (c.base) r.headers.emplace_back("X-Base-Digest", *c.base);
    if (std::string_view(c.method) == "PUT") r.body = "v2";
    EXPECT_EQ(client->send(r).status, c.status);
  }
  EXPECT_EQ(server.files().at("a/b.userdb.txt"), "v2");
  EXPECT_EQ(client->send(request("GET", server.baseUrl() + "v1/files/a/none.userdb.txt", &server))
                .status,
            404);
}

// The test server's faults, which the sync tests rely on, fire as armed.
TEST(HttpClient, TestServerFaultsFireAsArmed) {
  using Fault = SyncTestServer::Fault;
  SyncTestServer server;
  auto client = clientFor(server);
  const std::string file = server.baseUrl() + "v1/files/a/b.userdb.txt";
  const std::string manifest = server.baseUrl() + "v1/files";
  server.put("a/b.userdb.txt", "v1");

  server.addFault("GET", "a/b.userdb.txt", Fault::unauthorized(), 2);
  EXPECT_EQ(client->send(request("GET", file, &server)).status, 401);
  EXPECT_EQ(client->send(request("GET", file, &server)).status, 401);
  EXPECT_EQ(client->send(request("GET", file, &server)).body, "v1");

  server.addFault("GET", "a/b.userdb.txt", Fault::wrongDigest());
  HttpResponse changed = client->send(request("GET", file, &server));
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(sha256Hex(changed.body), sha256Hex("v1"));

  const std::string injected = R"([{"path":"a/b.userdb.txt","digest":"0\r\nX-Injected: 1","size":2}])";
  server.addFault("GET", "", Fault::body(injected), SyncTestServer::kAlways);
  EXPECT_EQ(client->send(request("GET", manifest, &server)).body, injected);
  EXPECT_EQ(client->send(request("GET", manifest, &server)).body, injected);
  server.clearFaults();
  EXPECT_NE(client->send(request("GET", manifest, &server)).body, injected);

  // An upload whose answer is lost is stored all the same.
  server.addFault("PUT", "a/b.userdb.txt", Fault::dropConnection());
  HttpRequest put = request("PUT", file, &server);
  put.headers.emplace_back("X-Base-Digest", sha256Hex("v1"));
  put.body = "v2";
  EXPECT_EQ(failure(*client, put), UrlError::kNetworkConnectionLost);
  EXPECT_EQ(server.files().at("a/b.userdb.txt"), "v2");
  EXPECT_EQ(server.requests().size(), 8u);
}

TEST(HttpClient, ARedirectIsTheAnswerAndItsTargetIsNeverContacted) {
  SyncTestServer server;
  server.addFault("GET", "", SyncTestServer::Fault::redirect());
  HttpResponse response =
      clientFor(server)->send(request("GET", server.baseUrl() + "v1/files", &server));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("Location"), server.baseUrl() + "redirected/v1/files");
  EXPECT_EQ(server.redirectTargetHits(), 0);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, RefusesAddressesOtherThanHttpBeforeConnecting) {
  RawServer listener([](int, const std::atomic<bool>&) {});
  const std::string authority = "127.0.0.1:" + std::to_string(listener.port());
  struct Case {
    std::string url;
    std::int64_t code;
  };
  const Case cases[] = {
      {"file:///etc/passwd", UrlError::kUnsupportedURL},
      {"ftp://" + authority + "/x", UrlError::kUnsupportedURL},
      {"gopher://" + authority + "/x", UrlError::kUnsupportedURL},
      {"telnet://" + authority, UrlError::kUnsupportedURL},
      {"no-scheme.example/x", UrlError::kBadURL},
      {"http://", UrlError::kBadURL},
      {"http://" + authority + "/a b", UrlError::kBadURL},
      {"http://" + authority + "/a\r\nX-Injected: 1", UrlError::kBadURL},
  };
  auto client = makeCurlHttpClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(failure(*client, request("GET", c.url)), c.code);
  }
  EXPECT_EQ(listener.connections(), 0);
}

TEST(HttpClient, RefusesLineBreaksInHeadersAndMethods) {
  SyncTestServer server;
  auto client = clientFor(server);
  const std::pair<std::string, std::string> headers[] = {
      {"X-Base-Digest", "abc\r\nX-Injected: 1"},
      {"X-Base-Digest", "abc\nX-Injected: 1"},
      {"X-Base-Digest", "abc\rX-Injected: 1"},
      {"X-Base-Digest", std::string("abc\0def", 7)},
      {"X-Base Digest", "abc"},
      {"X-Base-Digest:", "abc"},
      {"", "abc"},
  };
  for (const auto& header : headers) {
    SCOPED_TRACE(header.first);
    HttpRequest r = request("GET", server.baseUrl() + "v1/files", &server);
    r.headers.push_back(header);
    EXPECT_EQ(failure(*client, r), UrlError::kBadURL);
  }
  for (const char* method : {"GET\r\nX-Injected: 1", "GET /", ""}) {
    EXPECT_EQ(failure(*client, request(method, server.baseUrl() + "v1/files", &server)),
              UrlError::kBadURL);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, AnEmptyHeaderValueIsSent) {
  std::string head;
  RawServer server([&head](int fd, const std::atomic<bool>& stopping) {
    if (readHead(fd, stopping, &head)) {
      sendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n", stopping);
    }
  });
  HttpRequest r = request("GET", server.url());
  r.headers.emplace_back("X-Empty", "");
  EXPECT_EQ(makeCurlHttpClient()->send(r).status, 204);
  EXPECT_NE(head.find("\r\nX-Empty:\r\n"), std::string::npos) << head;
}

// --- Bodies are bounded by the caller's limit. ---

TEST(HttpClient, BodiesStopOneByteOverTheLimit) {
  SyncTestServer server;
  auto client = clientFor(server);
  const std::size_t limit = 100;
  for (std::size_t size : {std::size_t{0}, limit - 1, limit, limit + 1, limit + 5000, std::size_t{3} << 20}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    server.put("a/b.userdb.txt", bytes);
    HttpRequest r = request("GET", server.baseUrl() + "v1/files/a/b.userdb.txt", &server);
    r.limit = limit;
    HttpResponse response = client->send(r);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, bytes.substr(0, limit + 1));
    EXPECT_EQ(response.truncated, size > limit);
  }
  server.addFault("GET", "", SyncTestServer::Fault::oversized(std::size_t{64} << 20));
  HttpRequest r = request("GET", server.baseUrl() + "v1/files", &server);
  r.limit = 10;
  HttpResponse response = client->send(r);
  EXPECT_EQ(response.body, std::string(11, '#'));
  EXPECT_TRUE(response.truncated);
}

TEST(HttpClient, ReadingStopsAtTheLimitInsteadOfDrainingTheBody) {
  constexpr std::size_t kTotal = std::size_t{50} << 20;
  std::atomic<std::size_t> served{0};
  RawServer server([&served](int fd, const std::atomic<bool>& stopping) {
    if (!readHead(fd, stopping)) return;
    // Little in flight, so the count shows where the client stopped.
    int buffer = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n",
                 stopping)) {
      return;
    }
    const std::string chunk(64 * 1024, 'z');
    std::size_t sent = 0;
    while (sent < kTotal && sendAll(fd, chunk, stopping, &sent)) {
    }
    served = sent;
  });
  HttpRequest r = request("GET", server.url());
  r.limit = 10;
  HttpResponse response = makeCurlHttpClient()->send(r);
  EXPECT_EQ(response.body, std::string(11, 'z'));
  EXPECT_TRUE(response.truncated);
  // The server learns that the client left long before the body's end.
  for (int i = 0; i < 500 && served == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(served.load(), 0u);
  EXPECT_LT(served.load(), kTotal / 2);
}

TEST(HttpClient, DiscardBodyKeepsStatusAndHeadersOnly) {
  SyncTestServer server;
  server.put("a/b.userdb.txt", std::string(std::size_t{1} << 20, 'x'));
  HttpRequest r = request("GET", server.baseUrl() + "v1/files/a/b.userdb.txt", &server);
  r.limit = 0;
  r.discardBody = true;
  HttpResponse response = clientFor(server)->send(r);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Length"), std::to_string(1 << 20));
  EXPECT_EQ(response.body, "");
  EXPECT_FALSE(response.truncated);
}

// --- Headers. ---

TEST(HttpClient, KeepsOnlyTheFinalAnswersHeadersAndUnfoldsLines) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    if (!readHead(fd, stopping)) return;
    sendAll(fd,
            "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
            "HTTP/1.1 200 OK\r\nX-Final: a\r\n  b\r\nx-lower:  spaced  \r\n"
            "Content-Length: 2\r\n\r\nok",
            stopping);
    holdUntilClosed(fd, stopping);
  });
  HttpResponse response = makeCurlHttpClient()->send(request("GET", server.url()));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
  EXPECT_EQ(response.header("X-Interim"), std::nullopt);
  EXPECT_EQ(response.header("x-final"), "a b");
  EXPECT_EQ(response.header("X-Lower"), "spaced");
  ASSERT_FALSE(response.headers.empty());
  EXPECT_EQ(response.headers[0].first, "X-Final");
}

TEST(HttpClient, EndlessHeadersAreABadServerResponse) {
  RawServer server([](int fd, const std::atomic<bool>& stopping) {
    if (!readHead(fd, stopping)) return;
    if (!sendAll(fd, "HTTP/1.1 200 OK\r\n", stopping)) return;
    const std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    while (sendAll(fd, line, stopping)) {
    }
  });
  EXPECT_EQ(failure(*makeCurlHttpClient(), request("GET", server.url())),
            UrlError::kBadServerResponse);
}

// --- Time limits and cancellation. ---

TEST(HttpClient, NoDataForTheIdleTimeoutEndsTheRequest) {
  RawServer server(stall);
  HttpRequest r = request("GET", server.url());
  r.idleTimeout = 300ms;
  r.deadline = 120s;
  auto started = Clock::now();
  EXPECT_EQ(failure(*makeCurlHttpClient(), r), UrlError::kTimedOut);
  // Ended by the idle rule, not by the deadline.
  EXPECT_LT(Clock::now() - started, 60s);
}

TEST(HttpClient, ATrickleKeepsTheRequestAliveUntilTheDeadline) {
  SyncTestServer server;
  auto client = clientFor(server);
  server.put("a/short.userdb.txt", "0123456789");
  server.put("a/long.userdb.txt", std::string(10000, 'x'));

  // A byte every 50 ms never leaves the line idle for 1 s.
  server.addFault("GET", "a/short.userdb.txt", SyncTestServer::Fault::trickle(50ms));
  HttpRequest alive = request("GET", server.baseUrl() + "v1/files/a/short.userdb.txt", &server);
  alive.idleTimeout = 1s;
  HttpResponse response = client->send(alive);
  EXPECT_EQ(response.body, "0123456789");

  // Trickling for ever is still bounded by the deadline.
  server.addFault("GET", "a/long.userdb.txt", SyncTestServer::Fault::trickle(50ms));
  HttpRequest endless = request("GET", server.baseUrl() + "v1/files/a/long.userdb.txt", &server);
  endless.idleTimeout = 120s;
  endless.deadline = 500ms;
  auto started = Clock::now();
  EXPECT_EQ(failure(*client, endless), UrlError::kTimedOut);
  EXPECT_LT(Clock::now() - started, 60s);
}

TEST(HttpClient, AStopRequestEndsAStalledRequest) {
  RawServer server(stall);
  HttpRequest r = request("GET", server.url());
  r.idleTimeout = 120s;
  r.deadline = 120s;
  std::stop_source source;
  std::thread stopper([&source] {
    std::this_thread::sleep_for(200ms);
    source.request_stop();
  });
  auto started = Clock::now();
  EXPECT_EQ(failure(*makeCurlHttpClient(), r, source.get_token()), UrlError::kCancelled);
  stopper.join();
  EXPECT_LT(Clock::now() - started, 60s);
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, AStopRequestedBeforeTheCallConnectsNowhere) {
  RawServer server([](int, const std::atomic<bool>&) {});
  std::stop_source source;
  source.request_stop();
  EXPECT_EQ(failure(*makeCurlHttpClient(), request("GET", server.url()), source.get_token()),
            UrlError::kCancelled);
  EXPECT_EQ(server.connections(), 0);
}

// --- Transport failures. ---

TEST(HttpClient, TransportFailuresMapToUrlErrors) {
  ClosedPort closed;
  EXPECT_EQ(failure(*makeCurlHttpClient(),
                    request("GET", "http://127.0.0.1:" + std::to_string(closed.port()) + "/")),
            UrlError::kCannotConnectToHost);

  RawServer silent([](int fd, const std::atomic<bool>& stopping) { readHead(fd, stopping); });
  EXPECT_EQ(failure(*makeCurlHttpClient(), request("GET", silent.url())),
            UrlError::kNetworkConnectionLost);

  RawServer garbage([](int fd, const std::atomic<bool>& stopping) {
    if (readHead(fd, stopping)) sendAll(fd, "SSH-2.0-OpenSSH\r\n\r\n", stopping);
  });
  EXPECT_EQ(failure(*makeCurlHttpClient(), request("GET", garbage.url())),
            UrlError::kBadServerResponse);
}

// --- Proxies. ---

TEST(HttpClient, LoopbackRequestsNeverGoThroughAProxy) {
  // A proxy that answers 502 to everything and counts its clients.
  RawServer proxy([](int fd, const std::atomic<bool>& stopping) {
    if (readHead(fd, stopping)) {
      sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
              stopping);
    }
  });
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv env[] = {
      {"http_proxy", proxyUrl}, {"HTTPS_PROXY", proxyUrl}, {"https_proxy", proxyUrl},
      {"ALL_PROXY", proxyUrl},  {"all_proxy", proxyUrl},   {"no_proxy", std::nullopt},
      {"NO_PROXY", std::nullopt},
  };

  std::vector<Transport> transports = {Transport::kHttp4, Transport::kHttps};
  if (SyncTestServer::ipv6LoopbackAvailable()) transports.push_back(Transport::kHttp6);
  for (Transport transport : transports) {
    SCOPED_TRACE(transportName(transport));
    SyncTestServer server(transport);
    auto client = clientFor(server);
    EXPECT_EQ(client->send(request("GET", server.baseUrl() + "v1/files", &server)).status, 200);
    if (transport == Transport::kHttp4) {
      std::string byName = "http://localhost:" + std::to_string(server.port()) + "/sync/v1/files";
      EXPECT_EQ(client->send(request("GET", byName, &server)).status, 200);
    }
  }
  EXPECT_EQ(proxy.connections(), 0);

  // The proxy settings are in force for other hosts.
  HttpResponse viaProxy =
      makeCurlHttpClient()->send(request("GET", "http://sync.example.invalid/v1/files"));
  EXPECT_EQ(viaProxy.status, 502);
  EXPECT_EQ(proxy.connections(), 1);
}

// --- The process-wide client. ---

TEST(HttpClient, SharedClientCanBeReplaced) {
  auto original = HttpClient::shared();
  ASSERT_NE(original, nullptr);
  EXPECT_EQ(HttpClient::shared(), original);
  auto replacement = makeCurlHttpClient();
  HttpClient::setShared(replacement);
  EXPECT_EQ(HttpClient::shared(), replacement);
  HttpClient::setShared(nullptr);
  auto fresh = HttpClient::shared();
  EXPECT_NE(fresh, nullptr);
  EXPECT_NE(fresh, replacement);
}

}  // namespace
}  // namespace vexo
