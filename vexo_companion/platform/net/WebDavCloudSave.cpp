// Saving a record with WebDavCloudStore, and the check of each server the
// saves rely on.
#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "platform/net/CloudRecordFormat.h"
#include "platform/net/WebDavCloudStore.h"
#include "platform/net/WebDavLock.h"
#include "support/Sleep.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A lock must outlast the PUT made under it, however slow the link: it is
// asked for long enough to send the body at 16 KiB/s, and the PUT is given
// three quarters of what the server granted.
std::chrono::seconds lockTimeout(std::size_t bytes, std::chrono::seconds longest) {
  return std::min(120s + std::chrono::seconds(bytes / 16384), longest);
}

// Another device's lock is usually let go within moments, its save being
// one PUT: waiting for it a little lets this save meet that device's
// revision (and be told the record changed, once) rather than its lock on
// every attempt of the run.
constexpr std::chrono::milliseconds kLockWaits[] = {50ms, 100ms, 200ms, 400ms, 800ms};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The traits found at each address, for the whole process: a server is
// checked once, however many stores are made for it.
struct KnownServers {
  std::mutex mutex;
  std::map<std::string, std::pair<bool, bool>> traits;  // honours conditions, offers locking
};

KnownServers& knownServers() {
  static KnownServers* const known = new KnownServers();
  return *known;
}

// Whether a DAV header lists compliance class 2 (locking).
bool offersLocking(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (name.size() != 3 || (name[0] | 0x20) != 'd' || (name[1] | 0x20) != 'a' || (name[2] | 0x20) != 'v') {
      continue;
    }
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string_view item = std::string_view(value).substr(start, end - start);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == "2") return true;
      start = end + 1;
    }
  }
  return false;
}

CloudSaveResult recordChanged(const CloudRecord& record) {
  return CloudSaveResult(CloudError(CloudError::kServerRecordChanged,
                                    "The record " + record.recordName() + " changed on the WebDAV server.",
                                    CloudError::Reason::kRecordChanged));
}

}  // namespace

WebDavCloudStore::ServerTraits WebDavCloudStore::serverTraits(const std::stop_token& stop) const {
  KnownServers& known = knownServers();
  {
    std::lock_guard lock(known.mutex);
    if (auto found = known.traits.find(address_); found != known.traits.end()) {
      return ServerTraits{found->second.first, found->second.second};
    }
  }
  const ServerTraits traits = probe(stop);
  std::lock_guard lock(known.mutex);
  auto [entry, added] =
      known.traits.try_emplace(address_, traits.honoursConditions, traits.offersLocking);
  return ServerTraits{entry->second.first, entry->second.second};
}

void WebDavCloudStore::forgetLocking() const {
  KnownServers& known = knownServers();
  std::lock_guard lock(known.mutex);
  if (auto found = known.traits.find(address_); found != known.traits.end()) found->second.second = false;
}

WebDavCloudStore::ServerTraits WebDavCloudStore::probe(const std::stop_token& stop) const {
  HttpRequest options = connection_->request("OPTIONS", address_);
  options.discardBody = true;
  const HttpResponse offered = connection_->send(options, stop);
  if (offered.status == 401 || offered.status == 403) throw errorForStatus(offered, "check the server");
  ServerTraits traits{false, isSuccess(offered.status) && offersLocking(offered)};

  // A name no record has: records are named by the library, "rime-...".
  const std::string scratch = containerUrl() + "vexo-probe-" + CloudRecordFormat::newSaveId();
  struct Scratch {
    const WebDavConnection& connection;
    const std::string& url;
    bool made = false;
    ~Scratch() {
      if (!made) return;
      try {
        HttpRequest remove = connection.request("DELETE", url);
        remove.discardBody = true;
        remove.idleTimeout = 10s;
        remove.deadline = 10s;
        connection.send(remove, std::stop_token());
      } catch (...) {
        // A small file left in the container harms nothing.
      }
    }
  } cleanup{*connection_, scratch};
  const auto put = [&](const char* header, const char* value) {
    HttpRequest request = connection_->request("PUT", scratch);
    request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    request.headers.emplace_back(header, value);
    request.body = "vexo-companion checks here that the server refuses saves over changed files.\n";
    request.discardBody = true;
    HttpResponse response = sendMakingFolders(request, stop);
    if (isSuccess(response.status)) cleanup.made = true;
    return response;
  };
  const auto unexpected = [](const HttpResponse& response) {
    // No 412 is a record's conflict here.
    if (response.status == 412) {
      return CloudError(CloudError::kInternalError, "The WebDAV server answered 412 (check the server).",
                        CloudError::Reason::kUnexpectedStatus, {}, 412);
    }
    return errorForStatus(response, "check the server");
  };

  const HttpResponse created = put("If-None-Match", "*");
  if (!isSuccess(created.status)) throw unexpected(created);
  for (const auto& [header, value] :
       {std::pair{"If-Match", "\"vexo-probe-no-such-tag\""}, std::pair{"If-None-Match", "*"}}) {
    const HttpResponse answer = put(header, value);
    if (isSuccess(answer.status)) return traits;
    if (answer.status != 412) throw unexpected(answer);
  }
  traits.honoursConditions = true;
  return traits;
}

std::optional<CloudSaveResult> WebDavCloudStore::save(const CloudRecord& record, std::stop_token stop) {
  record.validateForSave();
  const std::optional<std::string>& tag = record.changeTag();
  if (tag && !isStrongETag(*tag)) throw noStrongETag(record.recordName());
  const std::string body =
      CloudRecordFormat::encode(record, record.readAssetFiles(), CloudRecordFormat::newSaveId());

  const ServerTraits traits = serverTraits(stop);
  if (!traits.honoursConditions) {
    throw CloudError(CloudError::kInternalError,
                     "The WebDAV server at " + address_ +
                         " applies saves whatever their If-Match says, so it cannot guard saves "
                         "from two devices against each other; nothing was saved.",
                     CloudError::Reason::kIgnoresConditions, address_);
  }

  const std::string url = recordUrl(record.recordName());
  const auto put = [&] {
    HttpRequest request = connection_->request("PUT", url);
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    if (tag) {
      request.headers.emplace_back("If-Match", *tag);
    } else {
      request.headers.emplace_back("If-None-Match", "*");
    }
    request.body = body;
    request.discardBody = true;
    request.deadline = kTransferDeadline;
    return request;
  };

  std::optional<HttpResponse> response;
  if (traits.offersLocking) {
    auto asked = Clock::now();
    const std::chrono::seconds timeout = lockTimeout(body.size(), kTransferDeadline + 2min);
    std::optional<WebDavLock> lock = WebDavLock::take(*connection_, url, timeout, stop);
    if (lock->outcome() == WebDavLock::Outcome::kMissingFolder) {
      makeCollections(stop);
      lock.emplace(WebDavLock::take(*connection_, url, timeout, stop));
      if (lock->outcome() == WebDavLock::Outcome::kMissingFolder) {
        throw CloudError(CloudError::kInternalError,
                         "The WebDAV server would not create the folders of " + address_ + ".",
                         CloudError::Reason::kCannotMakeFolders, address_);
      }
    }
    for (const std::chrono::milliseconds wait : kLockWaits) {
      if (lock->outcome() != WebDavLock::Outcome::kBusy) break;
      if (!sleepUnlessStopped(wait, stop)) throw CloudError(CloudError::kOperationCancelled, "cancelled");
      asked = Clock::now();
      lock.emplace(WebDavLock::take(*connection_, url, timeout, stop));
    }
    switch (lock->outcome()) {
      case WebDavLock::Outcome::kBusy:
        return recordChanged(record);
      case WebDavLock::Outcome::kRefused:
        forgetLocking();
        break;
      case WebDavLock::Outcome::kLocked: {
        HttpRequest request = put();
        request.headers.emplace_back("If", lock->ifHeader(tag));
        const auto left = lock->granted() * 3 / 4 - (Clock::now() - asked);
        request.deadline = std::max<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left), 1s);
        response = connection_->send(request, stop);
        lock->release();
        break;
      }
      case WebDavLock::Outcome::kMissingFolder:
        break;
    }
  }
  if (!response) response = sendMakingFolders(put(), stop);

  // 423: another device holds the record's lock while it saves.
  if (response->status == 412 || response->status == 423) return recordChanged(record);
  if (!isSuccess(response->status)) throw errorForStatus(*response, "save " + record.recordName());
  CloudRecord saved = record;
  std::optional<std::string> newTag = response->header("ETag");
  // Never a guess: without a strong tag in the reply the next fetch reads it.
  saved.setChangeTag(newTag && isStrongETag(*newTag) ? newTag : std::nullopt);
  saved.setModificationTime(httpDate(response->header("Last-Modified")));
  return CloudSaveResult(std::move(saved));
}

}  // namespace vexo
