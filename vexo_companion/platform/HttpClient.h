// One HTTP request at a time, standing in for the platform's URL session.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vexo {

struct HttpRequest {
  // An HTTP token ("GET", "PUT", ...); anything else throws UrlError kBadURL.
  std::string method = "GET";
  // http or https only; anything else throws UrlError kUnsupportedURL.
  std::string url;
  // Sent as given, in order. Values must not hold CR or LF (UrlError
  // kBadURL): a header value is never allowed to start another header.
  // Names must be HTTP tokens. No Content-Type is added to a body unless
  // named here.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent when present (also an empty body).
  std::optional<std::string> body;
  // The largest response body the caller accepts. Reading stops after
  // limit + 1 bytes, so a body over the limit arrives as exactly limit + 1
  // bytes with HttpResponse::truncated set; nothing more is ever buffered.
  std::size_t limit = 0;
  // Read the reply's status and headers but keep none of its body (the
  // body is still read to its end; `limit` does not apply).
  bool discardBody = false;
  // No data in either direction for this long ends the request
  // (UrlError kTimedOut).
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(45);
  // The whole request, however steadily data trickles, ends after this long
  // (UrlError kTimedOut).
  std::chrono::milliseconds deadline = std::chrono::minutes(5);
};

struct HttpResponse {
  long status = 0;
  // As received, names as the server spelt them, in order: those of the
  // final answer only (an interim 1xx answer's are dropped). Header bytes
  // are bounded too: endless headers throw UrlError kBadServerResponse.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The body was cut at limit + 1 bytes.
  bool truncated = false;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// Redirects are never followed: a 3xx is the answer. Certificates and host
// names are always verified. Proxies from the environment apply, except to
// the loopback hosts (localhost, 127.0.0.0/8, ::1). Transport failures throw
// UrlError with the platform's URL-loading codes (no connection
// kCannotConnectToHost, connection dropped kNetworkConnectionLost, idle or
// deadline kTimedOut, untrusted certificate kServerCertificateUntrusted,
// other TLS failures kSecureConnectionFailed); a stop requested through the
// token ends the request at once with UrlError kCancelled, and a token
// stopped before the call connects nowhere. Any status is a response, never
// an exception. Never logs: header values may be credentials.
class HttpClient {
 public:
  struct Options {
    // Trust these certificates (PEM) instead of the system's: for tests
    // with a certificate made at test time.
    std::optional<std::filesystem::path> caFile;
  };

  virtual ~HttpClient() = default;

  // Blocks the calling thread until the whole answer arrived. Thread-safe:
  // calls on different threads run independently. Besides UrlError, throws
  // std::bad_alloc when memory runs out.
  virtual HttpResponse send(const HttpRequest& request,
                            std::stop_token stop = {}) = 0;

  // The process-wide client; setShared() replaces it (tests trust their
  // own certificate authority through it).
  static std::shared_ptr<HttpClient> shared();
  static void setShared(std::shared_ptr<HttpClient> client);
};

// The libcurl client.
std::shared_ptr<HttpClient> makeCurlHttpClient(HttpClient::Options options = {});

}  // namespace vexo
