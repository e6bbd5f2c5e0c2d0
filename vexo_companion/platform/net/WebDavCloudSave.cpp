// Saving a record with WebDavCloudStore, and the check of each server the
// saves rely on.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/net/CloudRecordFormat.h"
#include "platform/net/WebDavCloudStore.h"
#include "platform/net/WebDavLock.h"
#include "support/Sleep.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

// A lock is asked for long enough to send the body at 16 KiB/s; a server
// may grant less (lighttpd at most 600 s), so the lock is also refreshed
// while the PUT lasts.
std::chrono::seconds lockTimeout(std::size_t bytes, std::chrono::seconds longest) {
  return std::min(120s + std::chrono::seconds(bytes / 16384), longest);
}

// Another device's lock is usually let go within moments, its save being
// one PUT: waiting for it a little lets this save meet that device's
// revision (and be told the record changed, once) rather than its lock on
// every attempt of the run.
constexpr std::chrono::milliseconds kLockWaits[] = {50ms, 100ms, 200ms, 400ms, 800ms};

bool isSuccess(long status) { return status >= 200 && status <= 299; }

// The addresses whose server applied a save against its conditions, for
// the whole process: saves there are refused without asking again, until
// a sync the user starts.
struct RefusedServers {
  std::mutex mutex;
  std::set<std::string> addresses;
};

RefusedServers& refusedServers() {
  static RefusedServers* const refused = new RefusedServers();
  return *refused;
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

CloudError ignoresConditions(const std::string& address) {
  return CloudError(CloudError::kInternalError,
                    "The WebDAV server at " + address +
                        " applies saves whatever their If-Match says, so it cannot guard saves "
                        "from two devices against each other; nothing was saved.",
                    CloudError::Reason::kIgnoresConditions, address);
}

// Refreshes `lock` at half its granted time until stopped, so that an
// upload may outlast what the server grants at once.
class LockRefresher {
 public:
  explicit LockRefresher(WebDavLock& lock)
      : thread_([this, &lock](std::stop_token stop) {
          while (true) {
            const auto interval = std::max<std::chrono::milliseconds>(lock.granted() / 2, 500ms);
            {
              std::unique_lock held(mutex_);
              wake_.wait_for(held, stop, interval, [] { return false; });
            }
            if (stop.stop_requested()) return;
            if (!lock.refresh(stop)) return;
          }
        }) {}
  ~LockRefresher() {
    thread_.request_stop();
    thread_.join();
  }
  LockRefresher(const LockRefresher&) = delete;
  LockRefresher& operator=(const LockRefresher&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace

void recheckRefusedWebDavServers() {
  RefusedServers& refused = refusedServers();
  std::lock_guard lock(refused.mutex);
  refused.addresses.clear();
}

WebDavCloudStore::ServerTraits WebDavCloudStore::serverTraits(const std::stop_token& stop) {
  {
    RefusedServers& refused = refusedServers();
    std::lock_guard lock(refused.mutex);
    if (refused.addresses.count(address_)) throw ignoresConditions(address_);
  }
  {
    std::lock_guard lock(mutex_);
    if (traits_) return *traits_;
  }
  const ServerTraits traits = probe(stop);
  if (!traits.honoursConditions) {
    RefusedServers& refused = refusedServers();
    std::lock_guard lock(refused.mutex);
    refused.addresses.insert(address_);
    throw ignoresConditions(address_);
  }
  std::lock_guard lock(mutex_);
  if (!traits_) traits_ = traits;
  return *traits_;
}

void WebDavCloudStore::forgetLocking() {
  std::lock_guard lock(mutex_);
  if (traits_) traits_->locks = false;
}

void WebDavCloudStore::releaseLeftoverLocks() const {
  for (const WebDavHeldLocks::Entry& entry : heldLocks_->leftovers(address_)) {
    // A lock the server no longer holds is forgotten too; one it could
    // not be asked about waits for the next run.
    if (sendUnlock(*connection_, entry.url, entry.token)) heldLocks_->remove(entry);
  }
}

WebDavCloudStore::ServerTraits WebDavCloudStore::probe(const std::stop_token& stop) const {
  ServerTraits traits;
  // A name no record has: records are named by the library, "rime-...".
  const std::string scratch = containerUrl() + "vexo-probe-" + CloudRecordFormat::newSaveId();
  struct Scratch {
    const WebDavConnection& connection;
    const std::string& url;
    // A PUT of it was sent: it may exist even when the answer was lost.
    bool sent = false;
    ~Scratch() {
      if (!sent) return;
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
    return sendMakingFolders(request, stop);
  };
  const auto unexpected = [](const HttpResponse& response) {
    // No 412 is a record's conflict here.
    if (response.status == 412) {
      return CloudError(CloudError::kInternalError, "The WebDAV server answered 412 (check the server).",
                        CloudError::Reason::kUnexpectedStatus, {}, 412);
    }
    return errorForStatus(response, "check the server");
  };

  // Sent is set before the first PUT goes: its answer may be lost after
  // the server made the file.
  cleanup.sent = true;
  const HttpResponse created = put("If-None-Match", "*");
  if (!isSuccess(created.status)) throw unexpected(created);

  // Asked of the container, which the PUT made sure exists: lighttpd
  // answers OPTIONS of a missing folder with a body it never ends. Only a
  // successful answer says locks are not offered; a failed one (a proxy's
  // error, a stalled answer) leaves it to the LOCK.
  HttpRequest options = connection_->request("OPTIONS", containerUrl());
  options.discardBody = true;
  options.idleTimeout = 20s;
  options.deadline = 20s;
  try {
    const HttpResponse offered = connection_->send(options, stop);
    if (offered.status == 401 || offered.status == 403) throw errorForStatus(offered, "check the server");
    traits.locks = !isSuccess(offered.status) || offersLocking(offered);
  } catch (const CloudError& error) {
    if (error.code() != CloudError::kNetworkFailure) throw;
  }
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
  releaseLeftoverLocks();

  const std::string url = recordUrl(record.recordName());
  // A PUT of the record: over version `expected` (If-Match), or, without
  // one, as a new record (If-None-Match: *) unless `created` (the lock made
  // the empty resource it is written over); `lock` adds its If header.
  const auto put = [&](const std::optional<std::string>& expected, const WebDavLock* lock, bool created) {
    HttpRequest request = connection_->request("PUT", url);
    request.headers.emplace_back("Content-Type", "application/octet-stream");
    if (expected) {
      request.headers.emplace_back("If-Match", *expected);
    } else if (!created) {
      request.headers.emplace_back("If-None-Match", "*");
    }
    if (lock) request.headers.emplace_back("If", lock->ifHeader(expected));
    request.body = body;
    request.discardBody = true;
    request.deadline = kTransferDeadline;
    return request;
  };

  std::optional<HttpResponse> response;
  if (traits.locks) {
    const std::chrono::seconds timeout = lockTimeout(body.size(), kTransferDeadline + 2min);
    std::optional<WebDavLock> lock = WebDavLock::take(*connection_, *heldLocks_, url, timeout, stop);
    const bool missing = lock->outcome() == WebDavLock::Outcome::kMissingFolder ||
                         (lock->outcome() == WebDavLock::Outcome::kForbidden && containerMissing(stop));
    if (missing) {
      makeCollections(stop);
      lock.emplace(WebDavLock::take(*connection_, *heldLocks_, url, timeout, stop));
    }
    for (const std::chrono::milliseconds wait : kLockWaits) {
      if (lock->outcome() != WebDavLock::Outcome::kBusy) break;
      if (!sleepUnlessStopped(wait, stop)) throw CloudError(CloudError::kOperationCancelled, "cancelled");
      lock.emplace(WebDavLock::take(*connection_, *heldLocks_, url, timeout, stop));
    }
    switch (lock->outcome()) {
      case WebDavLock::Outcome::kBusy:
        return recordChanged(record);
      case WebDavLock::Outcome::kRefused:
        forgetLocking();
        break;
      case WebDavLock::Outcome::kMissingFolder:
        throw CloudError(CloudError::kInternalError,
                         "The WebDAV server would not create the folders of " + address_ + ".",
                         CloudError::Reason::kCannotMakeFolders, address_);
      case WebDavLock::Outcome::kForbidden:
        throw CloudError(CloudError::kNotAuthenticated,
                         "The WebDAV server refused the user name or password (lock).");
      case WebDavLock::Outcome::kLocked: {
        {
          const LockRefresher refresher(*lock);
          response = connection_->send(put(tag, &*lock, lock->created()), stop);
          if (response->status == 412 && !tag && !lock->created()) {
            // Over a record never written, which the lock now guards.
            if (std::optional<std::string> empty = emptyResourceTag(url, stop)) {
              response = connection_->send(put(empty, &*lock, false), stop);
            }
          }
        }
        lock->release();
        break;
      }
    }
  }
  if (!response) {
    response = sendMakingFolders(put(tag, nullptr, false), stop);
    if (response->status == 412 && !tag) {
      // Over a record never written: replaced only while it is still the
      // same empty resource.
      if (std::optional<std::string> empty = emptyResourceTag(url, stop)) {
        response = connection_->send(put(empty, nullptr, false), stop);
      }
    }
  }

  // 423: another device holds the record's lock while it saves.
  if (response->status == 412 || response->status == 423) return recordChanged(record);
  if (!isSuccess(response->status)) throw errorForStatus(*response, "save " + record.recordName());
  CloudRecord saved = record;
  std::optional<std::string> newTag = response->header("ETag");
  // Never a guess: without a strong tag in the reply the next fetch reads it.
  saved.setChangeTag(newTag && isStrongETag(*newTag) ? newTag : std::nullopt);
  saved.setModificationTime(httpDate(response->header("Last-Modified")));
  // Built in place: a temporary variant moved from here makes GCC 12 report
  // its never-run CloudError destructor as reading uninitialised memory.
  return std::optional<CloudSaveResult>(std::in_place, std::in_place_type<CloudRecord>, std::move(saved));
}

}  // namespace vexo
