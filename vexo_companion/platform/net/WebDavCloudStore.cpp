#include "platform/net/WebDavCloudStore.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/net/CloudRecordFormat.h"
#include "platform/net/CurlText.h"
#include "platform/Locations.h"
#include "platform/PrivateTemporaryFile.h"
#include "support/File.h"
#include "support/Url.h"

namespace vexo {
namespace {

using net::asciiLowercase;
using net::urlPart;
using Reason = CloudError::Reason;

[[noreturn]] void badAddress(CloudError::Reason reason, const std::string& why) {
  throw CloudError(CloudError::kBadContainer, "The WebDAV address " + why + ".", reason);
}

// scheme://host[:port]/path/ with scheme and host in lower case and a
// default port left out, so that one server written two ways gives one
// user record name.
std::string normalisedAddress(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) badAddress(Reason::kAddressInvalid, "holds a space or a control character");
  }
  // The parser the settings window checks the address with, so that what
  // it stores is what this store accepts.
  const std::optional<Url> parsed = Url::parse(text);
  if (!parsed) badAddress(Reason::kAddressInvalid, "is not a valid URL");
  const std::string scheme = asciiLowercase(parsed->scheme);
  if (scheme != "https" && scheme != "http") badAddress(Reason::kAddressNotHttps, "must begin with https://");
  if (parsed->host.empty()) badAddress(Reason::kAddressInvalid, "names no server");
  if (scheme == "http" && !isLoopbackName(parsed->hostName())) {
    badAddress(Reason::kAddressNotHttps, "must use https (plain http only on this computer)");
  }
  if (parsed->user || parsed->password) {
    badAddress(Reason::kAddressHoldsCredentials, "must not hold a user name or password");
  }
  if (parsed->query || parsed->fragment) {
    badAddress(Reason::kAddressHoldsQuery, "must not hold a query or fragment");
  }
  // libcurl normalises what it will request (dot segments, a default port).
  net::CurlUrl url(curl_url());
  if (!url) throw std::bad_alloc();
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    badAddress(Reason::kAddressInvalid, "is not a valid URL");
  }
  const std::string host = asciiLowercase(urlPart(url.get(), CURLUPART_HOST).value_or(""));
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

// A PROPFIND (Depth: 0) of `url` that asks only whether it is a folder:
// enough to tell that it exists.
HttpRequest resourceTypeQuery(const WebDavConnection& connection, const std::string& url) {
  HttpRequest request = connection.request("PROPFIND", url);
  request.headers.emplace_back("Depth", "0");
  request.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
  request.body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
      "<propfind xmlns=\"DAV:\"><prop><resourcetype/></prop></propfind>";
  request.discardBody = true;
  return request;
}

}  // namespace

WebDavCloudStore::WebDavCloudStore(Configuration configuration, std::shared_ptr<HttpClient> client)
    : configuration_(std::move(configuration)) {
  address_ = normalisedAddress(configuration_.address);
  if (!CloudRecord::isValidName(configuration_.container)) {
    throw CloudError(CloudError::kBadContainer, "The container name is not a valid folder name.",
                     CloudError::Reason::kInvalidFolderName, configuration_.container);
  }
  if (configuration_.temporaryFolder.empty()) {
    configuration_.temporaryFolder = PrivateTemporaryFile::defaultFolder();
  }
  if (configuration_.stateFolder.empty()) {
    configuration_.stateFolder = locations::applicationSupportFolder() / "vexo-companion" / "WebDAV";
  }
  heldLocks_.emplace(configuration_.stateFolder);
  // Basic authentication cannot carry a colon in the user name: the server
  // would split it there and check another user.
  if (configuration_.user.find(':') != std::string::npos) {
    throw CloudError(CloudError::kNotAuthenticated, "The WebDAV user name must not hold a colon.");
  }
  // Kept only inside the connection's header from here on.
  connection_.emplace(std::move(client), "Basic " + base64(configuration_.user + ":" + configuration_.password));
  configuration_.password.clear();
}

std::string WebDavCloudStore::containerUrl() const { return address_ + configuration_.container + "/"; }

std::string WebDavCloudStore::recordUrl(std::string_view recordName) const {
  return containerUrl() + std::string(recordName);
}

CloudAccountStatus WebDavCloudStore::accountStatus(std::stop_token stop) {
  HttpResponse response = connection_->send(resourceTypeQuery(*connection_, address_), stop);
  if (response.status >= 200 && response.status <= 299) return CloudAccountStatus::kAvailable;
  if (response.status == 401 || response.status == 403) return CloudAccountStatus::kNoAccount;
  if (response.status == 404 || response.status == 405) {
    throw CloudError(CloudError::kBadContainer,
                     "There is no WebDAV folder at " + address_ + " (the server answered " +
                         std::to_string(response.status) + ").",
                     CloudError::Reason::kNoFolderAtAddress, address_);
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
  HttpRequest request = connection_->request("GET", recordUrl(recordName));
  if (metadataOnly) {
    request.headers.emplace_back(
        "Range", "bytes=0-" + std::to_string(CloudRecordFormat::kMaxHeaderBytes - 1));
    request.limit = CloudRecordFormat::kMaxHeaderBytes;
  } else {
    const std::uint64_t room = std::numeric_limits<std::size_t>::max() - CloudRecordFormat::kMaxHeaderBytes;
    request.limit = CloudRecordFormat::kMaxHeaderBytes + static_cast<std::size_t>(std::min(assetLimit, room));
    request.deadline = kTransferDeadline;
  }
  HttpResponse response = connection_->send(request, stop);
  if (response.status == 404 || response.status == 410) return std::nullopt;
  // A 0-byte resource is a record never written: a LOCK made it, and its
  // device never saved. A range of it may be answered 416.
  if (response.status == 416 && response.header("Content-Range").value_or("").ends_with("/0")) {
    return std::nullopt;
  }
  if ((response.status == 200 || response.status == 206) && response.body.empty() && !response.truncated) {
    return std::nullopt;
  }
  // A server may ignore the range and send the whole record (cut at the
  // limit): the header at its start is all a metadata fetch reads.
  if (response.status != 200 && !(metadataOnly && response.status == 206)) {
    throw errorForStatus(response, "fetch " + name);
  }
  std::optional<std::string> tag = response.header("ETag");
  if (!tag || !isStrongETag(*tag)) throw noStrongETag(recordName);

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
    // A server that writes in place serves the record so while another
    // device saves it: shorter, or a shorter revision over a longer one.
    throw CloudError(CloudError::kServerRecordChanged,
                     "The WebDAV record " + name + " does not have the length its header gives: "
                     "another device is saving it.",
                     CloudError::Reason::kRecordChanged);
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

void WebDavCloudStore::makeCollections(const std::stop_token& stop) const {
  // The container's folder first, then the address and its parents up to
  // the server's root: a MKCOL answers 409 while its parent is missing.
  std::vector<std::string> chain{containerUrl()};
  const std::size_t pathStart = address_.find('/', address_.find("://") + 3);
  for (std::string path = address_.substr(pathStart); path != "/";) {
    chain.push_back(address_.substr(0, pathStart) + path);
    path.erase(path.rfind('/', path.size() - 2) + 1);
  }
  auto mkcol = [&](const std::string& url) {
    HttpRequest request = connection_->request("MKCOL", url);
    request.discardBody = true;
    return connection_->send(request, stop);
  };
  // 405: the folder exists already; 409 (404 on some servers): its parent
  // is missing.
  std::size_t present = 0;
  for (; present < chain.size(); ++present) {
    HttpResponse response = mkcol(chain[present]);
    if (response.status == 201 || response.status == 405) break;
    if (response.status != 409 && response.status != 404) throw errorForStatus(response, "create folder");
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

bool WebDavCloudStore::containerMissing(const std::stop_token& stop) const {
  return connection_->send(resourceTypeQuery(*connection_, containerUrl()), stop).status == 404;
}

HttpResponse WebDavCloudStore::sendMakingFolders(const HttpRequest& request,
                                                const std::stop_token& stop) const {
  HttpResponse response = connection_->send(request, stop);
  // The folder the resource goes into is missing (the first save to this
  // server, or someone removed it). RFC 4918 says 409; rclone and older
  // SabreDAV say 404, lighttpd 403 to a LOCK; the address itself was
  // confirmed already.
  const bool missing = response.status == 409 || response.status == 404 ||
                       (response.status == 403 && containerMissing(stop));
  if (!missing) return response;
  makeCollections(stop);
  return connection_->send(request, stop);
}

std::optional<std::string> WebDavCloudStore::emptyResourceTag(const std::string& url,
                                                              const std::stop_token& stop) const {
  HttpRequest request = connection_->request("GET", url);
  request.headers.emplace_back("Range", "bytes=0-0");
  request.limit = 1;
  const HttpResponse response = connection_->send(request, stop);
  const bool empty =
      ((response.status == 200 || response.status == 206) && response.body.empty() && !response.truncated) ||
      (response.status == 416 && response.header("Content-Range").value_or("").ends_with("/0"));
  std::optional<std::string> tag = response.header("ETag");
  if (!empty || !tag || !isStrongETag(*tag)) return std::nullopt;
  return tag;
}

std::shared_ptr<CloudStore> makeWebDavCloudStore(WebDavConfiguration configuration) {
  return std::make_shared<WebDavCloudStore>(std::move(configuration));
}

}  // namespace vexo
