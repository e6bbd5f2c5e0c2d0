// The HTTP client over libcurl: one easy handle per call, driven through its
// own multi handle so that a stop request wakes the call at once and the idle
// rule is checked with millisecond resolution.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/HttpClient.h"
#include "platform/UrlError.h"
#include "platform/net/CurlText.h"

namespace vexo {
namespace {

using net::asciiLowercase;
using net::CurlUrl;
using net::urlPart;

using Clock = std::chrono::steady_clock;

// Response headers are bounded like bodies: a server that sends headers for
// ever must not fill memory. Far above any real answer's.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

// Longer waits are cut to this, so that the time arithmetic cannot overflow.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365);

// The longest single wait between checks of the stop token, the idle rule
// and the deadline, should a wake-up ever be missed.
constexpr std::chrono::milliseconds kMaxPollWait{250};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

// RFC 9110 token characters: what a method or a header name may hold.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                  std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Loopback hosts never go through a proxy: a proxy could not reach this
// machine's loopback, and a local test server must not be sent elsewhere.
bool isLoopbackHost(std::string host) {
  host = asciiLowercase(std::move(host));
  if (host == "localhost" || host == "localhost.") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 &&
         (ntohl(v4.s_addr) >> 24) == 127;
}

// Parses and checks the address before anything connects: only http and
// https, and no byte that could end the request line early.
CurlUrl parseUrl(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) throw UrlError(UrlError::kBadURL, "invalid character in URL");
  }
  CurlUrl url(curl_url());
  if (!url) throw std::bad_alloc();
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc == CURLUE_UNSUPPORTED_SCHEME) {
    throw UrlError(UrlError::kUnsupportedURL, "unsupported URL scheme");
  }
  if (rc != CURLUE_OK) throw UrlError(UrlError::kBadURL, curl_url_strerror(rc));
  std::optional<std::string> scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (!scheme || (asciiLowercase(*scheme) != "http" && asciiLowercase(*scheme) != "https")) {
    throw UrlError(UrlError::kUnsupportedURL, "only http and https are supported");
  }
  if (!urlPart(url.get(), CURLUPART_HOST)) throw UrlError(UrlError::kBadURL, "URL has no host");
  return url;
}

// One header line for libcurl. An empty value needs "Name;": "Name:" would
// remove the header instead of sending it.
std::string headerLine(const std::string& name, const std::string& value) {
  if (!isToken(name)) throw UrlError(UrlError::kBadURL, "invalid header name");
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    // The value is never put into the message: it may be a credential.
    throw UrlError(UrlError::kBadURL, "header value holds a line break: " + name);
  }
  return value.empty() ? name + ";" : name + ": " + value;
}

bool hasHeader(const HttpRequest& request, std::string_view name) {
  std::string wanted = asciiLowercase(std::string(name));
  for (const auto& header : request.headers) {
    if (asciiLowercase(header.first) == wanted) return true;
  }
  return false;
}

// The state one transfer's callbacks share; they all run on the calling
// thread, inside curl_multi_perform.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  Clock::time_point lastActivity = Clock::now();
  curl_off_t downloaded = 0;
  curl_off_t uploaded = 0;
  std::size_t headerBytes = 0;
  bool stoppedAtLimit = false;
  bool headersTooLarge = false;
  bool inFinalHeaders = false;
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::size_t length = size * count;
  transfer->lastActivity = Clock::now();
  transfer->headerBytes += length;
  if (transfer->headerBytes > kMaxHeaderBytes) {
    transfer->headersTooLarge = true;
    return 0;
  }
  std::string_view line(data, length);
  auto& headers = transfer->response.headers;
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: interim (1xx) answers' headers are not the answer's.
    headers.clear();
    transfer->inFinalHeaders = true;
    return length;
  }
  if (!transfer->inFinalHeaders) return length;
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the previous value.
    std::string_view more = trimmed(line);
    if (!headers.empty() && !more.empty()) {
      headers.back().second += ' ';
      headers.back().second += more;
    }
    return length;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;  // the blank line, or junk
  headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                       std::string(trimmed(line.substr(colon + 1))));
  return length;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto* transfer = static_cast<Transfer*>(context);
  std::size_t length = size * count;
  transfer->lastActivity = Clock::now();
  if (transfer->request->discardBody) return length;
  std::string& body = transfer->response.body;
  // Keep at most limit + 1 bytes: enough to tell that the body is over the
  // limit, and never more in memory.
  std::size_t limit = transfer->request->limit;
  std::size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t room = cap - std::min(cap, body.size());
  std::size_t take = std::min(room, length);
  body.append(data, take);
  if (body.size() > limit) transfer->response.truncated = true;
  if (take < length) {
    // A short count makes libcurl end the transfer (CURLE_WRITE_ERROR).
    transfer->stoppedAtLimit = true;
    return take;
  }
  return length;
}

int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(context);
  if (downloaded != transfer->downloaded || uploaded != transfer->uploaded) {
    transfer->downloaded = downloaded;
    transfer->uploaded = uploaded;
    transfer->lastActivity = Clock::now();
  }
  return 0;
}

// libcurl's codes in the platform's URL-loading vocabulary, so that the
// user-facing messages word them like everywhere else.
std::int64_t urlErrorCode(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return UrlError::kBadURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return UrlError::kCannotFindHost;
    case CURLE_COULDNT_CONNECT:
    case CURLE_INTERFACE_FAILED:
      return UrlError::kCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return UrlError::kTimedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_FAIL_REWIND:
    case CURLE_HTTP2_STREAM:
      return UrlError::kNetworkConnectionLost;
    // The scheme was checked before: libcurl reports an HTTP/0.9 answer so.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP3:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_RANGE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
      return UrlError::kBadServerResponse;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
      return UrlError::kServerCertificateUntrusted;
    case CURLE_SSL_CLIENTCERT:
      return UrlError::kClientCertificateRequired;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return UrlError::kSecureConnectionFailed;
    default:
      return UrlError::kUnknown;
  }
}

// Sets an option whose failure would weaken the request's guarantees.
template <typename Value>
void set(CURL* easy, CURLoption option, Value value) {
  CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string("curl_easy_setopt: ") + curl_easy_strerror(rc));
  }
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(Options options) : options_(std::move(options)) {}

  HttpResponse send(const HttpRequest& request, std::stop_token stop) override;

 private:
  Options options_;
};

HttpResponse CurlHttpClient::send(const HttpRequest& request, std::stop_token stop) {
  initializeCurlOnce();
  if (!isToken(request.method)) throw UrlError(UrlError::kBadURL, "invalid HTTP method");
  CurlUrl url = parseUrl(request.url);
  std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST);

  Slist headers;
  auto addHeader = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(grown);
  };
  for (const auto& [name, value] : request.headers) addHeader(headerLine(name, value));
  // No wait for "100 Continue" before a body, and no content type unless
  // the caller names one (libcurl would add a form type to every body).
  if (!hasHeader(request, "Expect")) addHeader("Expect:");
  if (request.body && !hasHeader(request, "Content-Type")) addHeader("Content-Type:");

  if (stop.stop_requested()) throw UrlError(UrlError::kCancelled, "cancelled");

  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy || !multi) throw std::bad_alloc();
  CURL* e = easy.get();
  Transfer transfer;
  transfer.request = &request;
  char errorText[CURL_ERROR_SIZE] = {};

  set(e, CURLOPT_CURLU, url.get());
  set(e, CURLOPT_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(e, CURLOPT_FOLLOWLOCATION, 0L);
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.caFile) {
    set(e, CURLOPT_CAINFO, options_.caFile->c_str());
    set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  // An empty proxy disables every proxy, those from the environment too.
  if (host && isLoopbackHost(*host)) set(e, CURLOPT_PROXY, "");
  set(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  const auto idleTimeout = std::min(request.idleTimeout, kLongestWait);
  const auto deadline = std::min(request.deadline, kLongestWait);
  set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, deadline.count())));
  set(e, CURLOPT_HTTPHEADER, headers.get());
  set(e, CURLOPT_ERRORBUFFER, errorText);
  set(e, CURLOPT_HEADERFUNCTION, &onHeader);
  set(e, CURLOPT_HEADERDATA, &transfer);
  set(e, CURLOPT_WRITEFUNCTION, &onBody);
  set(e, CURLOPT_WRITEDATA, &transfer);
  set(e, CURLOPT_NOPROGRESS, 0L);
  set(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  set(e, CURLOPT_XFERINFODATA, &transfer);

  if (request.method == "GET" && !request.body) {
    set(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD" && !request.body) {
    set(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
      set(e, CURLOPT_POSTFIELDS, request.body->data());
    }
    set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    throw std::runtime_error("curl_multi_add_handle failed");
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), e};
  // Declared after the handles, so it is gone before they are.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

  const Clock::time_point start = Clock::now();
  transfer.lastActivity = start;
  std::optional<std::int64_t> abortedWith;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc == CURLM_OUT_OF_MEMORY) throw std::bad_alloc();
    if (mc != CURLM_OK) throw UrlError(UrlError::kUnknown, curl_multi_strerror(mc));
    if (running == 0) break;
    if (stop.stop_requested()) {
      abortedWith = UrlError::kCancelled;
      break;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point idleEnd = transfer.lastActivity + idleTimeout;
    Clock::time_point deadlineEnd = start + deadline;
    if (now >= idleEnd || now >= deadlineEnd) {
      abortedWith = UrlError::kTimedOut;
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(idleEnd, deadlineEnd) - now);
    wait = std::clamp(wait, std::chrono::milliseconds(1), kMaxPollWait);
    mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (mc != CURLM_OK) throw UrlError(UrlError::kUnknown, curl_multi_strerror(mc));
  }
  if (abortedWith == UrlError::kCancelled) throw UrlError(UrlError::kCancelled, "cancelled");
  if (abortedWith) throw UrlError(*abortedWith, "the request timed out");

  CURLcode result = CURLE_OK;
  bool done = false;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == e) {
      result = message->data.result;
      done = true;
    }
  }
  if (!done) throw UrlError(UrlError::kUnknown, "the transfer ended without a result");
  if (result == CURLE_WRITE_ERROR && transfer.headersTooLarge) {
    throw UrlError(UrlError::kBadServerResponse, "response headers too large");
  }
  if (result == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  // Stopping at the limit is how a body over it ends, not a failure.
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && transfer.stoppedAtLimit)) {
    throw UrlError(urlErrorCode(result), errorText[0] ? errorText : curl_easy_strerror(result));
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

}  // namespace

std::shared_ptr<HttpClient> makeCurlHttpClient(HttpClient::Options options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace vexo
