#include "kit/LoopbackDavServer.h"

#include <poll.h>
#include <sys/socket.h>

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
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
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

void LoopbackDavServer::lockByAnother(const std::string& path) {
  std::lock_guard lock(mutex_);
  locks_[path] = "opaquelocktoken:another-client";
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

void LoopbackDavServer::serve(int fd, const std::atomic<bool>& stopping) {
  std::optional<Request> request = readRequest(fd, stopping);
  if (!request) return;
  bool stall = false;
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(request->method + " " + request->path, request->head);
    reply = answer(*request, stall);
  }
  if (stall) {
    holdUntilClosed(fd, stopping);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (request->method != "HEAD") out += reply.body;
  sendAll(fd, out, stopping);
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
  if (request.method == "PROPFIND") {
    if (!collections_.count(asCollection(path))) return Reply{404, {}, {}};
    return Reply{207,
                 {{"Content-Type", "application/xml; charset=utf-8"}},
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
                     path + "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
                            "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                            "</D:multistatus>"};
  }
  if (request.method == "GET" || request.method == "HEAD") {
    auto found = resources_.find(path);
    if (found == resources_.end()) return Reply{404, {}, {}};
    Reply reply{200, {{"ETag", found->second.etag}, {"Last-Modified", "Fri, 18 Dec 2026 02:00:00 GMT"}},
                found->second.bytes};
    if (std::optional<std::string> range = request.header("Range"); range && range->starts_with("bytes=0-")) {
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
    if (locks_.count(path)) return Reply{423, {}, {}};
    return Reply{resources_.erase(path) != 0 ? 204 : 404, {}, {}};
  }
  if (request.method == "LOCK") return lock(request);
  if (request.method == "UNLOCK") {
    auto held = locks_.find(path);
    if (held == locks_.end() || request.header("Lock-Token") != "<" + held->second + ">") {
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
  if (held != locks_.end() && (!condition || condition->token != held->second)) return Reply{423, {}, {}};
  auto existing = resources_.find(path);
  if (!behaviour_.ignoresConditions) {
    const bool exists = existing != resources_.end();
    if (std::optional<std::string> tag = request.header("If-Match");
        tag && (!exists || existing->second.etag != *tag)) {
      return Reply{412, {}, {}};
    }
    if (request.header("If-None-Match") == "*" && exists) return Reply{412, {}, {}};
    if (condition) {
      if (held == locks_.end()) return Reply{412, {}, {}};
      if (condition->etag && (!exists || existing->second.etag != *condition->etag)) {
        return Reply{412, {}, {}};
      }
    }
  }
  const bool created = existing == resources_.end();
  const std::string tag = newTag();
  resources_[path] = Resource{request.body, tag};
  Reply reply{created ? 201 : 204, {}, {}};
  if (behaviour_.tagsInPutReplies) reply.headers.emplace_back("ETag", tag);
  return reply;
}

LoopbackDavServer::Reply LoopbackDavServer::lock(const Request& request) {
  if (!behaviour_.offersLocking) return Reply{405, {}, {}};
  if (behaviour_.lockStatus != 0) return Reply{behaviour_.lockStatus, {}, {}};
  const std::string& path = request.path;
  if (!parentExists(path)) return Reply{behaviour_.missingParentStatus, {}, {}};
  if (locks_.count(path)) return Reply{423, {}, {}};
  const std::string token = "opaquelocktoken:loopback-" + std::to_string(++tags_);
  locks_[path] = token;
  return Reply{200,
               {{"Lock-Token", "<" + token + ">"}, {"Content-Type", "application/xml; charset=utf-8"}},
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>"
               "<D:activelock><D:locktoken><D:href>" +
                   token + "</D:href></D:locktoken></D:activelock></D:lockdiscovery></D:prop>"};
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
