#include "kit/LoopbackDavServer.h"

#include <poll.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

namespace vexo::test {

struct LoopbackDavServer::Request {
  std::string head;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (std::equal(key.begin(), key.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

struct LoopbackDavServer::Reply {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  int status = 200;
  Headers headers;
  std::string body;
};

namespace {

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 403: return "Forbidden";
    case 415: return "Unsupported Media Type";
    case 423: return "Locked";
    default: return "Status";
  }
}

std::string parentOf(const std::string& path) {
  std::string trimmed = path;
  if (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  return trimmed.substr(0, trimmed.rfind('/') + 1);
}

std::string asCollection(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The lock token and the entity tag of an If header "(<token> ["tag"])".
struct IfHeader {
  std::string token;
  std::optional<std::string> etag;
};

std::optional<IfHeader> parseIf(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::size_t open = value->find('<');
  const std::size_t close = value->find('>', open);
  if (open == std::string::npos || close == std::string::npos) return IfHeader{};
  IfHeader parsed{value->substr(open + 1, close - open - 1), std::nullopt};
  const std::size_t left = value->find('[', close);
  const std::size_t right = value->find(']', left);
  if (left != std::string::npos && right != std::string::npos) {
    parsed.etag = value->substr(left + 1, right - left - 1);
  }
  return parsed;
}

}  // namespace

LoopbackDavServer::LoopbackDavServer(Behaviour behaviour)
    : behaviour_(behaviour),
      server_([this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}

LoopbackDavServer::~LoopbackDavServer() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  refreshed_.notify_all();
  std::vector<std::thread> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(heldPuts_);
  }
  for (std::thread& thread : held) thread.join();
}

void LoopbackDavServer::makeCollection(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (std::string at = asCollection(path); at != "/"; at = parentOf(at)) collections_.insert(at);
}

void LoopbackDavServer::removeCollection(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string prefix = asCollection(path);
  std::erase_if(collections_, [&](const std::string& at) { return at.starts_with(prefix); });
  std::erase_if(resources_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
}

void LoopbackDavServer::put(const std::string& path, const std::string& bytes) {
  makeCollection(parentOf(path));
  std::lock_guard lock(mutex_);
  resources_[path] = Resource{bytes, newTag()};
}

std::optional<std::string> LoopbackDavServer::resource(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = resources_.find(path);
  if (found == resources_.end()) return std::nullopt;
  return found->second.bytes;
}

std::vector<std::string> LoopbackDavServer::resources() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& entry : resources_) paths.push_back(entry.first);
  return paths;
}

std::string LoopbackDavServer::lockByAnother(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string token = "opaquelocktoken:another-client-" + std::to_string(++tags_);
  locks_[path] = Lock{token, "another client", std::nullopt, 0, 0};
  return token;
}

bool LoopbackDavServer::locked(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return locks_.count(path) != 0;
}

void LoopbackDavServer::cutShortNextReads(const std::string& path, std::size_t bytes, int count) {
  std::lock_guard lock(mutex_);
  cutShort_[path] = {bytes, count};
}

void LoopbackDavServer::failNext(const std::string& method, const std::string& path, int status,
                                 int count) {
  std::lock_guard lock(mutex_);
  failures_[method + " " + path] = {status, count};
}

void LoopbackDavServer::stallNextPut() {
  std::lock_guard lock(mutex_);
  stallNextPut_ = true;
}

void LoopbackDavServer::loseNextReply(const std::string& method) {
  std::lock_guard lock(mutex_);
  loseReplyTo_.insert(method);
}

void LoopbackDavServer::holdPutsUntilRefreshed(int count) {
  std::lock_guard lock(mutex_);
  holdPutsFor_ = count;
}

int LoopbackDavServer::refreshes(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = locks_.find(path);
  return found == locks_.end() ? 0 : found->second.refreshes;
}

std::vector<std::string> LoopbackDavServer::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& request : requests_) lines.push_back(request.first);
  return lines;
}

std::vector<std::string> LoopbackDavServer::heads(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> found;
  for (const auto& [line, head] : requests_) {
    if (line == method + " " + path) found.push_back(head);
  }
  return found;
}

std::vector<std::string> LoopbackDavServer::methodsOn(const std::string& path) const {
  std::vector<std::string> methods;
  for (const std::string& request : requests()) {
    const std::size_t space = request.find(' ');
    if (request.substr(space + 1) == path) methods.push_back(request.substr(0, space));
  }
  return methods;
}

std::string LoopbackDavServer::newTag() { return "\"loopback-" + std::to_string(++tags_) + "\""; }

bool LoopbackDavServer::parentExists(const std::string& path) const {
  return collections_.count(parentOf(path)) != 0;
}

void LoopbackDavServer::dropLapsedLocks() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(locks_, [&](const auto& entry) { return entry.second.lapses && *entry.second.lapses <= now; });
}

void LoopbackDavServer::waitForRefreshes(std::unique_lock<std::mutex>& held, const std::string& path) {
  // Bounded, so that a client that never refreshes ends the test rather
  // than hangs it.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!closing_ && std::chrono::steady_clock::now() < giveUp) {
    dropLapsedLocks();
    auto found = locks_.find(path);
    if (found == locks_.end() || found->second.refreshes >= holdPutsFor_) return;
    refreshed_.wait_for(held, std::chrono::milliseconds(20));
  }
}

void LoopbackDavServer::reply(int fd, const Request& request, const Reply& reply,
                              const std::atomic<bool>& stopping) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (request.method != "HEAD") out += reply.body;
  sendAll(fd, out, stopping);
}

void LoopbackDavServer::serve(int fd, const std::atomic<bool>& stopping) {
  std::optional<Request> request = readRequest(fd, stopping);
  if (!request) return;
  bool stall = false;
  Reply answered;
  {
    std::unique_lock lock(mutex_);
    requests_.emplace_back(request->method + " " + request->path, request->head);
    dropLapsedLocks();
    if (request->method == "PUT" && holdPutsFor_ > 0 && locks_.count(request->path) != 0 && !closing_) {
      // Answered on a thread of its own, so that the refreshes it waits
      // for are served meanwhile.
      const int own = ::dup(fd);
      if (own < 0) return;
      heldPuts_.emplace_back([this, own, request = std::move(*request)] {
        Reply held;
        {
          std::unique_lock wait(mutex_);
          waitForRefreshes(wait, request.path);
          bool ignored = false;
          held = answer(request, ignored);
        }
        this->reply(own, request, held, closing_);
        ::close(own);
      });
      return;
    }
    answered = answer(*request, stall);
    if (loseReplyTo_.erase(request->method) != 0) return;
  }
  if (stall) {
    holdUntilClosed(fd, stopping);
    return;
  }
  reply(fd, *request, answered, stopping);
}

LoopbackDavServer::Reply LoopbackDavServer::answer(const Request& request, bool& stall) {
  if (auto failure = failures_.find(request.method + " " + request.path);
      failure != failures_.end() && failure->second.second > 0) {
    --failure->second.second;
    return Reply{failure->second.first, {}, {}};
  }
  const std::string& path = request.path;
  if (request.method == "OPTIONS") {
    return Reply{200, {{"DAV", behaviour_.offersLocking ? "1,2" : "1"}}, {}};
  }
  if (request.method == "PROPFIND") return propfind(request);
  if (request.method == "GET" || request.method == "HEAD") {
    auto found = resources_.find(path);
    if (found == resources_.end()) return Reply{404, {}, {}};
    Reply reply{200, {{"ETag", found->second.etag}, {"Last-Modified", "Fri, 18 Dec 2026 02:00:00 GMT"}},
                found->second.bytes};
    if (std::optional<std::string> range = request.header("Range");
        range && range->starts_with("bytes=0-") && !reply.body.empty()) {
      const std::size_t last = std::stoul(range->substr(8));
      if (last + 1 < reply.body.size()) reply.body.resize(last + 1);
      reply.status = 206;
    }
    if (auto cut = cutShort_.find(path); cut != cutShort_.end() && cut->second.second > 0) {
      --cut->second.second;
      reply.body.resize(std::min(reply.body.size(), cut->second.first));
    }
    return reply;
  }
  if (request.method == "PUT") {
    if (std::exchange(stallNextPut_, false)) {
      stall = true;
      return Reply{};
    }
    return put(request);
  }
  if (request.method == "MKCOL") {
    const std::string collection = asCollection(path);
    if (collections_.count(collection) || resources_.count(path)) return Reply{405, {}, {}};
    if (!parentExists(collection)) return Reply{behaviour_.missingParentStatus, {}, {}};
    collections_.insert(collection);
    return Reply{201, {}, {}};
  }
  if (request.method == "DELETE") {
    if (auto held = locks_.find(path); held != locks_.end()) {
      const std::optional<IfHeader> condition = parseIf(request.header("If"));
      if (!condition || condition->token != held->second.token) return Reply{423, {}, {}};
      locks_.erase(held);
    }
    return Reply{resources_.erase(path) != 0 ? 204 : 404, {}, {}};
  }
  if (request.method == "LOCK") return lock(request);
  if (request.method == "UNLOCK") {
    auto held = locks_.find(path);
    if (held == locks_.end() || request.header("Lock-Token") != "<" + held->second.token + ">") {
      return Reply{409, {}, {}};
    }
    locks_.erase(held);
    return Reply{204, {}, {}};
  }
  return Reply{405, {}, {}};
}

LoopbackDavServer::Reply LoopbackDavServer::put(const Request& request) {
  const std::string& path = request.path;
  if (!parentExists(path)) return Reply{behaviour_.missingParentStatus, {}, {}};
  const std::optional<IfHeader> condition = parseIf(request.header("If"));
  auto held = locks_.find(path);
  if (held != locks_.end() && (!condition || condition->token != held->second.token)) {
    return Reply{423, {}, {}};
  }
  auto existing = resources_.find(path);
  const bool exists = existing != resources_.end();
  if (!behaviour_.ignoresIfMatch) {
    if (std::optional<std::string> tag = request.header("If-Match");
        tag && (!exists || existing->second.etag != *tag)) {
      return Reply{412, {}, {}};
    }
    if (condition && condition->etag && (!exists || existing->second.etag != *condition->etag)) {
      return Reply{412, {}, {}};
    }
  }
  if (!behaviour_.ignoresIfNoneMatch && request.header("If-None-Match") == "*" && exists) {
    return Reply{412, {}, {}};
  }
  // A token of no lock held here.
  if (condition && held == locks_.end()) return Reply{412, {}, {}};
  const std::string tag = newTag();
  resources_[path] = Resource{request.body, tag};
  Reply reply{exists ? 204 : 201, {}, {}};
  if (behaviour_.tagsInPutReplies) reply.headers.emplace_back("ETag", tag);
  return reply;
}

namespace {

// The lock discovery of one lock, as LOCK and PROPFIND answer it.
std::string activeLock(const std::string& path, const std::string& token, const std::string& owner,
                       int seconds) {
  return "<D:activelock><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
         "<D:depth>0</D:depth><D:owner>" +
         owner + "</D:owner><D:timeout>" + (seconds > 0 ? "Second-" + std::to_string(seconds) : "Infinite") +
         "</D:timeout><D:locktoken><D:href>" + token + "</D:href></D:locktoken><D:lockroot><D:href>" + path +
         "</D:href></D:lockroot></D:activelock>";
}

// The text between <D:owner> and </D:owner> of a lockinfo body.
std::string ownerOf(const std::string& body) {
  const std::size_t open = body.find("owner>");
  if (open == std::string::npos) return {};
  const std::size_t close = body.find("</", open);
  if (close == std::string::npos) return {};
  return body.substr(open + 6, close - open - 6);
}

}  // namespace

LoopbackDavServer::Reply LoopbackDavServer::propfind(const Request& request) {
  const std::string& path = request.path;
  std::string props;
  if (collections_.count(asCollection(path))) {
    props = "<D:resourcetype><D:collection/></D:resourcetype>";
  } else if (auto found = resources_.find(path); found != resources_.end()) {
    props = "<D:resourcetype/><D:getetag>" + found->second.etag + "</D:getetag>";
  } else if (!locks_.count(path)) {
    return Reply{404, {}, {}};
  }
  props += "<D:lockdiscovery>";
  if (auto held = locks_.find(path); held != locks_.end()) {
    props += activeLock(path, held->second.token, held->second.owner, held->second.seconds);
  }
  props += "</D:lockdiscovery>";
  return Reply{207,
               {{"Content-Type", "application/xml; charset=utf-8"}},
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
                   path + "</D:href><D:propstat><D:prop>" + props +
                   "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>"};
}

LoopbackDavServer::Reply LoopbackDavServer::lock(const Request& request) {
  if (!behaviour_.offersLocking) return Reply{405, {}, {}};
  if (behaviour_.lockStatus != 0) return Reply{behaviour_.lockStatus, {}, {}};
  const std::string& path = request.path;
  int seconds = 0;
  if (std::optional<std::string> timeout = request.header("Timeout"); timeout && timeout->starts_with("Second-")) {
    seconds = std::stoi(timeout->substr(7));
  }
  if (behaviour_.longestLockSeconds > 0 && (seconds == 0 || seconds > behaviour_.longestLockSeconds)) {
    seconds = behaviour_.longestLockSeconds;
  }
  const auto lapses = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
    if (behaviour_.longestLockSeconds == 0) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  };
  const Reply::Headers xml{{"Content-Type", "application/xml; charset=utf-8"}};
  if (request.body.empty()) {
    // A refresh: no body, the token in the If header.
    const std::optional<IfHeader> condition = parseIf(request.header("If"));
    auto held = locks_.find(path);
    if (!condition || held == locks_.end() || held->second.token != condition->token) return Reply{412, {}, {}};
    held->second.lapses = lapses();
    held->second.seconds = seconds;
    ++held->second.refreshes;
    refreshed_.notify_all();
    return Reply{200, xml,
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                     activeLock(path, held->second.token, held->second.owner, seconds) +
                     "</D:lockdiscovery></D:prop>"};
  }
  if (!parentExists(path)) {
    return Reply{behaviour_.missingParentLockStatus != 0 ? behaviour_.missingParentLockStatus
                                                         : behaviour_.missingParentStatus,
                 {},
                 {}};
  }
  if (locks_.count(path)) return Reply{423, {}, {}};
  const std::string token = "opaquelocktoken:loopback-" + std::to_string(++tags_);
  const std::string owner = ownerOf(request.body);
  locks_[path] = Lock{token, owner, lapses(), seconds, 0};
  int status = 200;
  Reply::Headers headers = xml;
  if (behaviour_.lockCreatesEmptyResource && !resources_.count(path)) {
    const std::string tag = newTag();
    resources_[path] = Resource{"", tag};
    headers.emplace_back("ETag", tag);
    status = 201;
  }
  if (!behaviour_.lockTokenHeaderMissing) headers.emplace_back("Lock-Token", "<" + token + ">");
  if (behaviour_.lockAnswerWithoutBody) return Reply{status, headers, {}};
  return Reply{status, headers,
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" +
                   activeLock(path, token, owner, seconds) + "</D:lockdiscovery></D:prop>"};
}

std::optional<LoopbackDavServer::Request> LoopbackDavServer::readRequest(
    int fd, const std::atomic<bool>& stopping) {
  std::string head;
  if (!readHead(fd, stopping, &head)) return std::nullopt;
  const std::size_t end = head.find("\r\n\r\n");
  Request request;
  request.body = head.substr(end + 4);
  head.resize(end);
  request.head = head + "\r\n";
  std::size_t lineEnd = head.find("\r\n");
  const std::string first = head.substr(0, lineEnd);
  const std::size_t space = first.find(' ');
  request.method = first.substr(0, space);
  request.path = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t valueStart = colon + 1;
    while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
    request.headers.emplace_back(line.substr(0, colon), line.substr(valueStart));
  }
  const std::size_t length = std::stoul(request.header("Content-Length").value_or("0"));
  char buffer[16384];
  while (request.body.size() < length) {
    if (!waitFor(fd, POLLIN, stopping)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

}  // namespace vexo::test
