#include "kit/SyncTestServer.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/Digest.h"
#include "kit/TempDir.h"

namespace vexo::test {
namespace {

constexpr std::string_view kPrefix = "/sync/";
constexpr std::string_view kFiles = "v1/files";
constexpr std::string_view kRedirected = "redirected/";

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// --- The certificate authority and server certificate made at start. ---

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, X509Deleter>;
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key makeKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  check(extension != nullptr, "extension");
  int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  check(added == 1, "add extension");
}

// A certificate for `subjectKey` named `commonName`, signed by `issuerKey`
// (issuer nullptr: self-signed), valid from an hour ago for a day.
Certificate makeCertificate(EVP_PKEY* subjectKey, const char* commonName, long serial,
                            X509* issuer, EVP_PKEY* issuerKey, bool authority) {
  Certificate cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* c = cert.get();
  check(X509_set_version(c, 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial) == 1, "serial");
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr, "not after");
  check(X509_set_pubkey(c, subjectKey) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) == 1,
        "subject");
  X509* signer = issuer ? issuer : c;
  check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(c, signer, NID_ext_key_usage, "serverAuth");
    addExtension(c, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  check(X509_sign(c, issuerKey, EVP_sha256()) > 0, "sign");
  return cert;
}

void writePem(const std::filesystem::path& path, X509* cert) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "open CA file");
  bool written = PEM_write_X509(file, cert) == 1;
  bool closed = std::fclose(file) == 0;
  check(written && closed, "write CA file");
}

// --- Answers. ---

void setBody(httplib::Response& res, std::string body, const char* type) {
  res.set_content(std::move(body), type);
}

// Moves the answer's body into a provider that sends it as `send` decides.
std::shared_ptr<const std::string> takeBody(httplib::Response& res, std::string& type) {
  auto body = std::make_shared<const std::string>(std::move(res.body));
  res.body.clear();
  type = res.get_header_value("Content-Type");
  if (type.empty()) type = "application/octet-stream";
  res.headers.erase("Content-Type");
  return body;
}

}  // namespace

struct SyncTestServer::State {
  struct Armed {
    std::string method;
    std::string path;
    Fault fault;
    int remaining;
  };

  Transport transport;
  std::string key;
  std::optional<TempDir> certificateDir;
  std::optional<std::filesystem::path> caFile;
  std::string baseUrl;
  int port = 0;

  mutable std::mutex mutex;
  std::map<std::string, std::string> files;  // guarded by mutex
  std::vector<Request> requests;             // guarded by mutex
  std::vector<Armed> faults;                 // guarded by mutex
  int redirectHits = 0;                      // guarded by mutex

  // Wakes trickling answers when the server stops.
  std::atomic<bool> stopping{false};
  std::mutex stopMutex;
  std::condition_variable stopped;

  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  // Sleeps for `interval` unless the server stops first (then false).
  bool pause(std::chrono::milliseconds interval) {
    std::unique_lock lock(stopMutex);
    return !stopped.wait_for(lock, interval, [this] { return stopping.load(); });
  }

  void record(const httplib::Request& req) {
    Request seen;
    seen.method = req.method;
    seen.target = req.target;
    for (const auto& [name, value] : req.headers) {
      // httplib adds the peer's and its own address as headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      seen.headers.emplace_back(name, value);
    }
    seen.body = req.body;
    std::lock_guard lock(mutex);
    requests.push_back(std::move(seen));
  }

  std::optional<Fault> takeFault(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->method != method || it->path != path) continue;
      Fault fault = it->fault;
      if (it->remaining != kAlways && --it->remaining == 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::string_view path = req.path;
    if (!startsWith(path, kPrefix)) {
      res.status = 404;
      return;
    }
    path.remove_prefix(kPrefix.size());
    if (startsWith(path, kRedirected)) {
      {
        std::lock_guard lock(mutex);
        ++redirectHits;
      }
      setBody(res, "redirect target\n", "text/plain");
      return;
    }
    std::string file;
    if (path == kFiles) {
      file = "";
    } else if (startsWith(path, std::string(kFiles) + "/") && path.size() > kFiles.size() + 1) {
      file = std::string(path.substr(kFiles.size() + 1));
    } else {
      res.status = 404;
      return;
    }
    std::optional<Fault> fault = takeFault(req.method, file);
    if (fault) {
      switch (fault->kind) {
        case Fault::Kind::kRedirect:
          res.status = 302;
          res.set_header("Location", baseUrl + std::string(kRedirected) + std::string(kFiles) +
                                         (file.empty() ? "" : "/" + file));
          return;
        case Fault::Kind::kUnauthorized:
          res.status = 401;
          return;
        case Fault::Kind::kOversized:
          serveOversized(res, fault->size);
          return;
        case Fault::Kind::kBody:
          setBody(res, fault->bytes, "application/octet-stream");
          return;
        default:
          break;
      }
    }
    answer(req, file, res);
    if (!fault) return;
    switch (fault->kind) {
      case Fault::Kind::kWrongDigest:
        setBody(res, res.body + "\n", "application/octet-stream");
        break;
      case Fault::Kind::kTrickle:
        trickle(res, fault->interval);
        break;
      case Fault::Kind::kDrop:
        drop(res, fault->size);
        break;
      default:
        break;
    }
  }

  // The normal answer of the sync API.
  void answer(const httplib::Request& req, const std::string& file, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer " + key) {
      res.status = 401;
      return;
    }
    std::lock_guard lock(mutex);
    if (file.empty()) {
      if (req.method != "GET") {
        res.status = 405;
        return;
      }
      nlohmann::json manifest = nlohmann::json::array();
      for (const auto& [name, bytes] : files) {
        manifest.push_back({{"path", name}, {"digest", sha256Hex(bytes)}, {"size", bytes.size()}});
      }
      setBody(res, manifest.dump(), "application/json");
      return;
    }
    auto stored = files.find(file);
    if (req.method == "GET") {
      if (stored == files.end()) {
        res.status = 404;
        return;
      }
      setBody(res, stored->second, "application/octet-stream");
      return;
    }
    if (req.method != "PUT") {
      res.status = 405;
      return;
    }
    std::string expected = stored == files.end() ? "new" : sha256Hex(stored->second);
    if (!req.has_header("X-Base-Digest") || req.get_header_value("X-Base-Digest") != expected) {
      res.status = 409;
      return;
    }
    files[file] = req.body;
    nlohmann::json entry = {{"path", file}, {"digest", sha256Hex(req.body)}, {"size", req.body.size()}};
    setBody(res, entry.dump(), "application/json");
  }

  void serveOversized(httplib::Response& res, std::size_t size) {
    res.set_content_provider(
        size, "application/octet-stream",
        [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
          static const std::string chunk(64 * 1024, '#');
          if (stopping) return false;
          return sink.write(chunk.data(), std::min(length, chunk.size()));
        });
  }

  void trickle(httplib::Response& res, std::chrono::milliseconds interval) {
    std::string type;
    auto body = takeBody(res, type);
    res.set_content_provider(
        body->size(), type,
        [this, body, interval](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (!pause(interval)) return false;
          return sink.write(body->data() + offset, 1);
        });
  }

  void drop(httplib::Response& res, std::size_t after) {
    std::string type;
    auto body = takeBody(res, type);
    std::string sent = body->substr(0, after);
    sent.resize(after, '#');
    auto prefix = std::make_shared<const std::string>(std::move(sent));
    res.set_content_provider(
        std::max(after + 1, body->size()), type,
        [prefix](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          // Failing the provider makes httplib close the connection.
          if (offset >= prefix->size()) return false;
          return sink.write(prefix->data() + offset, prefix->size() - offset);
        });
  }
};

std::optional<std::string> SyncTestServer::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

SyncTestServer::SyncTestServer(Transport transport, std::string key)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.transport = transport;
  s.key = std::move(key);
  if (transport == Transport::kHttps) {
    Key caKey = makeKey();
    Certificate ca = makeCertificate(caKey.get(), "Vexo Test CA", 1, nullptr, caKey.get(), true);
    Key serverKey = makeKey();
    Certificate cert =
        makeCertificate(serverKey.get(), "localhost", 2, ca.get(), caKey.get(), false);
    s.certificateDir.emplace();
    s.caFile = s.certificateDir->path() / "ca.pem";
    writePem(*s.caFile, ca.get());
    // The server's context takes its own references to both.
    auto server = std::make_unique<httplib::SSLServer>(cert.get(), serverKey.get());
    if (!server->is_valid()) throw std::runtime_error("SyncTestServer: TLS setup failed");
    s.server = std::move(server);
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  // Connections left open would hold the worker threads at shutdown.
  s.server->set_keep_alive_timeout(1);
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.handle(req, res); };
  s.server->Get(".*", handler);
  s.server->Put(".*", handler);
  s.server->Post(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Options(".*", handler);

  const char* host = transport == Transport::kHttp6 ? "::1" : "127.0.0.1";
  s.port = s.server->bind_to_any_port(host);
  if (s.port <= 0) throw std::runtime_error(std::string("SyncTestServer: cannot bind ") + host);
  std::string authority = transport == Transport::kHttp6 ? "[::1]" : "127.0.0.1";
  s.baseUrl = std::string(transport == Transport::kHttps ? "https" : "http") + "://" + authority +
              ":" + std::to_string(s.port) + std::string(kPrefix);
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // stop() before the accept loop runs would be lost and leave it running.
  for (int i = 0; i < 5000 && !s.server->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!s.server->is_running()) {
    s.server->stop();
    s.thread.join();
    throw std::runtime_error("SyncTestServer: the server did not start");
  }
}

SyncTestServer::~SyncTestServer() {
  State& s = *state_;
  {
    std::lock_guard lock(s.stopMutex);
    s.stopping = true;
  }
  s.stopped.notify_all();
  s.server->stop();
  s.thread.join();
}

bool SyncTestServer::ipv6LoopbackAvailable() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

const std::string& SyncTestServer::baseUrl() const { return state_->baseUrl; }
int SyncTestServer::port() const { return state_->port; }
const std::string& SyncTestServer::key() const { return state_->key; }
std::optional<std::filesystem::path> SyncTestServer::caFile() const { return state_->caFile; }

std::map<std::string, std::string> SyncTestServer::files() const {
  std::lock_guard lock(state_->mutex);
  return state_->files;
}

void SyncTestServer::put(const std::string& path, std::string bytes) {
  std::lock_guard lock(state_->mutex);
  state_->files[path] = std::move(bytes);
}

void SyncTestServer::remove(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->files.erase(path);
}

std::vector<SyncTestServer::Request> SyncTestServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void SyncTestServer::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

void SyncTestServer::addFault(std::string method, std::string path, Fault fault, int times) {
  if (times == 0 || times < kAlways) return;
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back({std::move(method), std::move(path), std::move(fault), times});
}

void SyncTestServer::clearFaults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

int SyncTestServer::redirectTargetHits() const {
  std::lock_guard lock(state_->mutex);
  return state_->redirectHits;
}

}  // namespace vexo::test
