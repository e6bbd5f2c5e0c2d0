#include "platform/net/WebDavCloudStore.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/net/CloudRecordFormat.h"
#include "platform/PrivateTemporaryFile.h"
#include "platform/UrlError.h"
#include "support/File.h"
#include "support/Url.h"
#include "support/Uuid.h"

namespace vexo {
namespace {

// Whole records may be large and links slow: the idle timeout, not the
// deadline, is what catches a stalled transfer.
constexpr std::chrono::minutes kTransferDeadline{30};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::string lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

[[noreturn]] void badAddress(const std::string& why) {
  throw CloudError(CloudError::kBadContainer, "The WebDAV address " + why + ".");
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(owned.get());
}

// scheme://host[:port]/path/ with scheme and host in lower case and a
// default port left out, so that one server written two ways gives one
// user record name.
std::string normalisedAddress(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) badAddress("holds a space or a control character");
  }
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) throw std::bad_alloc();
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    badAddress("is not a valid URL");
  }
  std::string scheme = lowercase(urlPart(url.get(), CURLUPART_SCHEME).value_or(""));
  std::string host = lowercase(urlPart(url.get(), CURLUPART_HOST).value_or(""));
  if (scheme != "https" && scheme != "http") badAddress("must begin with https://");
  if (host.empty()) badAddress("names no server");
  if (scheme == "http" && !isLoopbackName(host)) {
    badAddress("must use https (plain http only on this computer)");
  }
  if (urlPart(url.get(), CURLUPART_USER) || urlPart(url.get(), CURLUPART_PASSWORD)) {
    badAddress("must not hold a user name or password");
  }
  if (urlPart(url.get(), CURLUPART_QUERY) || urlPart(url.get(), CURLUPART_FRAGMENT)) {
    badAddress("must not hold a query or fragment");
  }
  std::optional<std::string> port = urlPart(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  std::string path = urlPart(url.get(), CURLUPART_PATH).value_or("/");
  if (path.empty() || path.back() != '/') path += '/';
  return scheme + "://" + host + (port ? ":" + *port : "") + path;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// 32 random lowercase hex digits.
std::string newSaveId() {
  std::string id;
  for (char c : makeUuid()) {
    if (c == '-') continue;
    id += (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return id;
}

// A strong entity tag: a quoted string without the weak prefix. Only such a
// tag makes If-Match compare bytes: with a weak one every If-Match fails
// (RFC 9110 compares If-Match strongly), and without one there is nothing to
// compare.
bool isStrongETag(std::string_view tag) {
  return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"' &&
         tag.find('"', 1) == tag.size() - 1;
}

std::optional<std::int64_t> httpDate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  time_t time = curl_getdate(text->c_str(), nullptr);
  if (time == -1) return std::nullopt;
  return static_cast<std::int64_t>(time);
}

// Retry-After: delta seconds or an HTTP date.
std::optional<std::chrono::seconds> retryAfter(const HttpResponse& response) {
  std::optional<std::string> value = response.header("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  if (std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (value->size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stoll(*value));
  }
  std::optional<std::int64_t> when = httpDate(value);
  if (!when) return std::nullopt;
  return std::chrono::seconds(std::max<std::int64_t>(0, *when - std::time(nullptr)));
}

CloudError errorForStatus(const HttpResponse& response, const std::string& what) {
  const long status = response.status;
  const std::string where = " (" + what + ")";
  switch (status) {
    case 401:
    case 403:
      return CloudError(CloudError::kNotAuthenticated,
                        "The WebDAV server refused the user name or password" + where + ".");
    case 412:
      return CloudError(CloudError::kServerRecordChanged,
                        "The record changed on the WebDAV server" + where + ".",
                        CloudError::Reason::kRecordChanged);
    case 413:
      return CloudError(CloudError::kLimitExceeded,
                        "The WebDAV server refused a record this large" + where + ".",
                        CloudError::Reason::kRecordTooLarge);
    case 423:
      return CloudError(CloudError::kZoneBusy, "The record is locked on the WebDAV server" + where + ".");
    case 429:
      return CloudError(CloudError::kRequestRateLimited,
                        "The WebDAV server asks to slow down" + where + ".", retryAfter(response));
    case 507:
      return CloudError(CloudError::kQuotaExceeded, "The WebDAV storage is full" + where + ".");
    default:
      break;
  }
  if (status >= 500 && status <= 599) {
    return CloudError(CloudError::kServiceUnavailable,
                      "The WebDAV server answered " + std::to_string(status) + where + ".",
                      retryAfter(response));
  }
  if (status >= 300 && status <= 399) {
    const std::string location = response.header("Location").value_or("(none)");
    return CloudError(CloudError::kInternalError,
                      "The WebDAV server redirects" + where + "; set the address it points to: " + location,
                      CloudError::Reason::kRedirected, location);
  }
  return CloudError(CloudError::kInternalError,
                    "The WebDAV server answered " + std::to_string(status) + where + ".",
                    CloudError::Reason::kUnexpectedStatus, {}, status);
}

CloudError errorForTransport(const UrlError& error) {
  switch (error.code()) {
    case UrlError::kCancelled:
      return CloudError(CloudError::kOperationCancelled, "cancelled");
    case UrlError::kCannotFindHost:
    case UrlError::kCannotConnectToHost:
    case UrlError::kDNSLookupFailed:
    case UrlError::kNotConnectedToInternet:
      return CloudError(CloudError::kNetworkUnavailable,
                        std::string("The WebDAV server cannot be reached: ") + error.what());
    case UrlError::kServerCertificateUntrusted:
    case UrlError::kSecureConnectionFailed:
    case UrlError::kClientCertificateRequired:
    case UrlError::kBadURL:
    case UrlError::kUnsupportedURL:
      return CloudError(CloudError::kInternalError,
                        std::string("The WebDAV server cannot be used: ") + error.what(),
                        CloudError::Reason::kConnectionFailed, {}, error.code());
    default:
      return CloudError(CloudError::kNetworkFailure,
                        std::string("The connection to the WebDAV server failed: ") + error.what());
  }
}

[[noreturn]] void noStrongETag(std::string_view recordName) {
  throw CloudError(CloudError::kInternalError,
                   "The WebDAV server gives no strong ETag for " + std::string(recordName) +
                       ", so it cannot tell saves from two devices apart. Set it to send strong "
                       "ETags (on Apache, for example, FileETag Digest).",
                   CloudError::Reason::kNoStrongETag, std::string(recordName));
}

}  // namespace

WebDavCloudStore::WebDavCloudStore(Configuration configuration, std::shared_ptr<HttpClient> client)
    : configuration_(std::move(configuration)), client_(std::move(client)) {
  address_ = normalisedAddress(configuration_.address);
  if (!CloudRecord::isValidName(configuration_.container)) {
    throw CloudError(CloudError::kBadContainer, "The container name is not a valid folder name.");
  }
  if (configuration_.temporaryFolder.empty()) {
    configuration_.temporaryFolder = PrivateTemporaryFile::defaultFolder();
  }
  // Basic authentication cannot carry a colon in the user name: the server
  // would split it there and check another user.
  if (configuration_.user.find(':') != std::string::npos) {
    throw CloudError(CloudError::kNotAuthenticated, "The WebDAV user name must not hold a colon.");
  }
  authorization_ = "Basic " + base64(configuration_.user + ":" + configuration_.password);
  // Kept only inside the header from here on.
  configuration_.password.clear();
}

std::string WebDavCloudStore::recordUrl(std::string_view recordName) const {
  return address_ + configuration_.container + "/" + std::string(recordName);
}

HttpRequest WebDavCloudStore::authorized(std::string method, std::string url) const {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", authorization_);
  return request;
}

HttpResponse WebDavCloudStore::send(const HttpRequest& request, const std::stop_token& stop) const {
  try {
    return client_->send(request, stop);
  } catch (const UrlError& error) {
    throw errorForTransport(error);
  }
}

CloudAccountStatus WebDavCloudStore::accountStatus(std::stop_token stop) {
  HttpRequest request = authorized("PROPFIND", address_);
  request.headers.emplace_back("Depth", "0");
  request.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  request.body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<propfind xmlns=\"DAV:\"><prop><resourcetype/></prop></propfind>";
  request.discardBody = true;
  HttpResponse response = send(request, stop);
  if (response.status >= 200 && response.status <= 299) return CloudAccountStatus::kAvailable;
  if (response.status == 401 || response.status == 403) return CloudAccountStatus::kNoAccount;
  if (response.status == 404 || response.status == 405) {
    throw CloudError(CloudError::kBadContainer,
                     "There is no WebDAV folder at " + address_ + " (the server answered " +
                         std::to_string(response.status) + ").");
  }
  throw errorForStatus(response, "account check");
}

std::string WebDavCloudStore::userRecordName(std::stop_token) {
  return "_" + sha256Hex(address_ + "|" + configuration_.user);
}

std::optional<CloudRecord> WebDavCloudStore::fetch(std::string_view recordName, bool metadataOnly,
                                                   std::uint64_t assetLimit,
                                                   std::stop_token stop) {
  if (!CloudRecord::isValidName(recordName)) {
    throw CloudError(CloudError::kInvalidArguments, "invalid record name");
  }
  const std::string name(recordName);
  HttpRequest request = authorized("GET", recordUrl(recordName));
  if (metadataOnly) {
    request.headers.emplace_back(
        "Range", "bytes=0-" + std::to_string(CloudRecordFormat::kMaxHeaderBytes - 1));
    request.limit = CloudRecordFormat::kMaxHeaderBytes;
  } else {
    const std::uint64_t room = std::numeric_limits<std::size_t>::max() - CloudRecordFormat::kMaxHeaderBytes;
    request.limit = CloudRecordFormat::kMaxHeaderBytes + static_cast<std::size_t>(std::min(assetLimit, room));
    request.deadline = kTransferDeadline;
  }
  HttpResponse response = send(request, stop);
  if (response.status == 404 || response.status == 410) return std::nullopt;
  // A server may ignore the range and send the whole record (cut at the
  // limit): the header at its start is all a metadata fetch reads.
  if (response.status != 200 && !(metadataOnly && response.status == 206)) {
    throw errorForStatus(response, "fetch " + name);
  }
  std::optional<std::string> tag = response.header("ETag");
  if (!tag || !isStrongETag(*tag)) noStrongETag(recordName);

  CloudRecordFormat::Header header = CloudRecordFormat::parseHeader(response.body);
  if (header.record.recordName() != recordName) {
    throw CloudError(CloudError::kInternalError, "The WebDAV record " + name + " holds another record.",
                     CloudError::Reason::kDamagedRecord);
  }
  CloudRecord record = std::move(header.record);
  record.setChangeTag(std::move(tag));
  record.setModificationTime(httpDate(response.header("Last-Modified")));
  if (metadataOnly) return record;

  if (header.totalSize - header.size > assetLimit) {
    throw CloudError(CloudError::kLimitExceeded,
                     "The WebDAV record " + name + " is larger than this library may be.");
  }
  if (response.truncated || response.body.size() != header.totalSize) {
    throw CloudError(CloudError::kInternalError,
                     "The WebDAV record " + name + " does not have the length its header gives.",
                     CloudError::Reason::kDamagedRecord);
  }
  std::size_t offset = header.size;
  for (const auto& [key, size] : header.assets) {
    auto file = std::make_shared<PrivateTemporaryFile>(
        PrivateTemporaryFile::create(configuration_.temporaryFolder));
    file->write(std::string_view(response.body).substr(offset, static_cast<std::size_t>(size)));
    file->close();
    offset += static_cast<std::size_t>(size);
    record.set(key, CloudAsset{file->path()});
    record.keepAlive(std::move(file));
  }
  return record;
}

std::optional<CloudSaveResult> WebDavCloudStore::save(const CloudRecord& record,
                                                      std::stop_token stop) {
  record.validateForSave();
  const std::optional<std::string>& tag = record.changeTag();
  if (tag && !isStrongETag(*tag)) noStrongETag(record.recordName());
  HttpRequest request = authorized("PUT", recordUrl(record.recordName()));
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  if (tag) {
    request.headers.emplace_back("If-Match", *tag);
  } else {
    request.headers.emplace_back("If-None-Match", "*");
  }
  request.body = CloudRecordFormat::encode(record, record.readAssetFiles(), newSaveId());
  request.discardBody = true;
  request.deadline = kTransferDeadline;

  HttpResponse response = send(request, stop);
  if (response.status == 409) {
    // The folder the record goes into is missing (first save to this
    // server, or someone removed it).
    makeCollections(stop);
    response = send(request, stop);
  }
  if (response.status == 412) {
    return CloudSaveResult(CloudError(
        CloudError::kServerRecordChanged,
        "The record " + record.recordName() + " changed on the WebDAV server.",
        CloudError::Reason::kRecordChanged));
  }
  if (response.status < 200 || response.status > 299) {
    throw errorForStatus(response, "save " + record.recordName());
  }
  CloudRecord saved = record;
  std::optional<std::string> newTag = response.header("ETag");
  // Never a guess: without a strong tag in the reply the next fetch reads it.
  saved.setChangeTag(newTag && isStrongETag(*newTag) ? newTag : std::nullopt);
  saved.setModificationTime(httpDate(response.header("Last-Modified")));
  return CloudSaveResult(std::move(saved));
}

void WebDavCloudStore::makeCollections(const std::stop_token& stop) const {
  // The container's folder first, then the address and its parents up to
  // the server's root: a MKCOL answers 409 while its parent is missing.
  std::vector<std::string> chain{address_ + configuration_.container + "/"};
  const std::size_t pathStart = address_.find('/', address_.find("://") + 3);
  for (std::string path = address_.substr(pathStart); path != "/";) {
    chain.push_back(address_.substr(0, pathStart) + path);
    path.erase(path.rfind('/', path.size() - 2) + 1);
  }
  auto mkcol = [&](const std::string& url) {
    HttpRequest request = authorized("MKCOL", url);
    request.discardBody = true;
    return send(request, stop);
  };
  // 405: the folder exists already.
  std::size_t present = 0;
  for (; present < chain.size(); ++present) {
    HttpResponse response = mkcol(chain[present]);
    if (response.status == 201 || response.status == 405) break;
    if (response.status != 409) throw errorForStatus(response, "create folder");
  }
  if (present == chain.size()) {
    throw CloudError(CloudError::kInternalError,
                     "The WebDAV server would not create the folders of " + address_ + ".",
                     CloudError::Reason::kCannotMakeFolders, address_);
  }
  while (present-- > 0) {
    HttpResponse response = mkcol(chain[present]);
    if (response.status != 201 && response.status != 405) {
      throw errorForStatus(response, "create folder");
    }
  }
}

std::shared_ptr<CloudStore> makeWebDavCloudStore(WebDavConfiguration configuration) {
  return std::make_shared<WebDavCloudStore>(std::move(configuration));
}

}  // namespace vexo
