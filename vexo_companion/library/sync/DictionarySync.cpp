#include "library/sync/DictionarySync.h"

#include <algorithm>

#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "foundation/Digest.h"
#include "foundation/Localization.h"
#include "foundation/LocalizedMessages.h"
#include "library/LibraryPolicy.h"
#include "library/sync/RemoteFile.h"
#include "library/learned/SnapshotFolder.h"
#include "platform/BundleInfo.h"
#include "platform/HttpClient.h"
#include "platform/UrlError.h"
#include "platform/UserDefaults.h"
#include "support/Text.h"
#include "support/Url.h"

namespace vexo {
namespace {

using library::kSnapshotSuffix;

// The path of `root` as text, without trailing "/" (the root folder aside).
std::string folderText(const std::filesystem::path& root) {
  std::string text = root.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::shared_ptr<HttpClient> DictionarySync::client() const {
  return http ? http : HttpClient::shared();
}

std::shared_ptr<UserDefaults> DictionarySync::store() const {
  return defaults ? defaults : UserDefaults::standard();
}

std::string DictionarySync::invalidCredentialsMessage() {
  return localizedString(
      "invalidServerCredentials",
      "Enter an HTTPS server and a 64-character sync key. Localhost also supports HTTP.");
}

bool DictionarySync::hasValidCredentials() const {
  const std::optional<Url> url = Url::parse(server);
  if (!url) return false;
  if (url->scheme != "https" && !(url->scheme == "http" && isLoopbackName(url->hostName()))) {
    return false;
  }
  if (url->host.empty() || url->user || url->password || url->query || url->fragment) {
    return false;
  }
  return isSha256Hex(key);
}

std::string DictionarySync::stateKey(std::string_view serverText) const {
  std::string material(serverText);
  material += '|';
  material += key;
  material += '|';
  material += folderText(root);
  return "dictionary-sync-" + sha256Hex(material);
}

bool DictionarySync::hasState(std::string_view stateKey) const {
  const std::shared_ptr<UserDefaults> values = store();
  return values->contains(stateKey) || values->contains(std::string(stateKey) + "-last-success");
}

std::string DictionarySync::stateKey() const {
  std::string_view text = server;
  if (text.ends_with('/')) text.remove_suffix(1);
  std::string plain = stateKey(text);
  if (hasState(plain)) return plain;
  std::string slashed = stateKey(std::string(text) + "/");
  if (hasState(slashed)) return slashed;
  return plain;
}

std::string DictionarySync::defaultServerURL(const BundleInfo& info) {
  const std::optional<std::string> value = info.string("VexoSyncServerURL");
  if (!value) return std::string();
  const std::string_view trimmed = text::trimmedWhitespace(*value);
  // A build setting that was never filled in.
  if (trimmed.starts_with("$(")) return std::string();
  return std::string(trimmed);
}

const std::string& DictionarySync::defaultServerURL() {
  static const std::string url = defaultServerURL(*BundleInfo::main());
  return url;
}

std::filesystem::path DictionarySync::localURL(std::string_view path) const {
  if (!SnapshotFolder::isSnapshotPath(path)) {
    throw AppError(localizedString("invalidSnapshotName", "Invalid snapshot name."));
  }
  SnapshotFolder::checkNoLinks(root, path);
  return root / path;
}

std::optional<std::string> DictionarySync::readLocal(const std::filesystem::path& url) const {
  return SnapshotFolder::readPath(url, limit);
}

void DictionarySync::validateSnapshot(std::string_view bytes, std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.ends_with(kSnapshotSuffix)) name.remove_suffix(kSnapshotSuffix.size());
  if (!text::isValidUtf8(bytes)) {
    throw AppError(
        localizedString("invalidRimeDictionaryEncoding", "Invalid Rime dictionary encoding."));
  }
  if (!library::hasSingleNameLine(bytes, name)) {
    throw AppError(localizedString("dictionaryNameDoesNotMatchItsSnapshotFile",
                                   "Dictionary name does not match its snapshot file."));
  }
}

std::string DictionarySync::send(std::string_view path, std::string_view method,
                                 std::optional<std::string_view> body,
                                 std::optional<std::string_view> baseDigest,
                                 std::stop_token stop) const {
  const std::optional<Url> url = Url::parse(server);
  if (!url) throw UrlError(UrlError::kBadURL, "bad server address");
  std::string address = url->scheme + "://" + url->host;
  if (url->port) address += ":" + *url->port;
  std::string_view base = url->path;
  if (base.ends_with('/')) base.remove_suffix(1);
  address += base;
  address += "/v1/files";
  if (!path.empty()) {
    address += '/';
    address += path;
  }

  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(address);
  request.headers.emplace_back("Authorization", "Bearer " + key);
  if (baseDigest) request.headers.emplace_back("X-Base-Digest", std::string(*baseDigest));
  if (body) request.body = std::string(*body);
  if (method == "PUT") {
    request.discardBody = true;
  } else {
    request.limit = path.empty() ? RemoteFile::kManifestByteLimit
                                 : static_cast<std::size_t>(std::max<std::int64_t>(limit, 0));
  }
  request.idleTimeout = idleTimeout;
  request.deadline = requestDeadline;

  HttpResponse response;
  try {
    response = client()->send(request, stop);
  } catch (const UrlError& error) {
    if (error.code() == UrlError::kCancelled && stop.stop_requested()) throw Cancelled();
    throw;
  }
  const long status = response.status;
  if (status >= 200 && status <= 299) return std::move(response.body);
  if (status == 401) {
    throw AppError(
        localizedString("theServerRejectedThisSyncKey", "The server rejected this sync key."));
  }
  if (status == 409) {
    throw AppError(localizedString("snapshotConflict",
                                   "Snapshot changed during sync. Retry to compare both versions."));
  }
  throw AppError(localizedHTTPStatusMessage(status));
}

}  // namespace vexo
