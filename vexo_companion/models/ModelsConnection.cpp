#include "models/ModelsConnection.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

#include "models/LocalSocket.h"
#include "support/Text.h"

namespace vexo {
namespace {

// A client that stops reading holds the queue at most this long per wait.
constexpr std::chrono::milliseconds kSendStallLimit{50};
constexpr std::size_t kReadChunk = 4096;

}  // namespace

void ModelsReplyRoute::deliver(const std::weak_ptr<ModelsConnection>& connection,
                               std::uint64_t request, std::string reply) {
  std::lock_guard lock(mutex_);
  if (queue_ == nullptr) return;
  if (queue_->isCurrent()) {
    auto open = connection.lock();
    if (open && open->takesInlineReply()) {
      open->keepInlineReply(request, std::move(reply));
      return;
    }
  }
  queue_->post([connection, request, reply = std::move(reply)]() mutable {
    if (auto open = connection.lock()) open->finish(request, std::move(reply));
  });
}

void ModelsReplyRoute::detach() {
  std::lock_guard lock(mutex_);
  queue_ = nullptr;
}

ModelsConnection::ModelsConnection(UniqueFd fd, EventLoop& loop,
                                   std::shared_ptr<ModelsLineHandler> handler,
                                   std::shared_ptr<ModelsReplyRoute> route,
                                   std::function<void(ModelsConnection*)> onClose)
    : fd_(std::move(fd)),
      loop_(loop),
      handler_(std::move(handler)),
      route_(std::move(route)),
      onClose_(std::move(onClose)) {}

void ModelsConnection::start() {
  std::weak_ptr<ModelsConnection> weak = weak_from_this();
  watch_ = loop_.watchFd(fd_.get(), EPOLLIN, [weak](std::uint32_t) {
    if (auto self = weak.lock()) self->readAvailable();
  });
}

void ModelsConnection::readAvailable() {
  if (closed_) return;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      if (buffer_.size() > kMaxBufferedBytes) return close();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // End of stream before the bytes are cut: a client that hung up wants
    // no answer.
    return close();
  }
  cutLines();
  processNext();
}

void ModelsConnection::cutLines() {
  std::size_t start = 0;
  for (;;) {
    const void* found = std::memchr(buffer_.data() + start, '\n', buffer_.size() - start);
    if (found == nullptr) break;
    std::size_t end = static_cast<const char*>(found) - buffer_.data();
    std::string_view line(buffer_.data() + start, end - start);
    // Over-long and ill-formed lines get no answer: the client's own
    // deadline ends its wait.
    if (line.size() <= kMaxLineBytes && text::isValidUtf8(line)) pendingLines_.emplace_back(line);
    start = end + 1;
  }
  buffer_.erase(0, start);
}

void ModelsConnection::processNext() {
  while (!closed_ && !processing_ && !pendingLines_.empty()) {
    processing_ = true;
    std::uint64_t request = ++request_;
    std::string line = std::move(pendingLines_.front());
    pendingLines_.pop_front();
    ModelsLineHandler::Reply reply = [route = route_, weak = weak_from_this(), request](std::string text) {
      route->deliver(weak, request, std::move(text));
    };
    dispatching_ = true;
    try {
      handler_->handle(std::move(line), clientGone_.get_token(), std::move(reply));
    } catch (...) {
      dispatching_ = false;
      return close();
    }
    dispatching_ = false;
    if (!inlineReply_) return;  // the reply comes later through the queue
    std::string text = std::move(*inlineReply_);
    inlineReply_.reset();
    if (!respond(request, std::move(text))) return;
  }
}

void ModelsConnection::keepInlineReply(std::uint64_t request, std::string reply) {
  if (request == request_ && processing_ && !inlineReply_) inlineReply_ = std::move(reply);
}

void ModelsConnection::finish(std::uint64_t request, std::string reply) {
  if (respond(request, std::move(reply))) processNext();
}

bool ModelsConnection::respond(std::uint64_t request, std::string reply) {
  // A late or repeated reply belongs to no waiting request.
  if (closed_ || !processing_ || request != request_) return !closed_;
  processing_ = false;
  // An LF inside the reply would split it and answer the next request with
  // its tail; the connection closes instead.
  if (reply.find('\n') != std::string::npos) {
    close();
    return false;
  }
  reply.push_back('\n');
  if (!localsocket::sendAll(fd_.get(), reply, kSendStallLimit)) {
    close();
    return false;
  }
  return true;
}

void ModelsConnection::close() {
  if (closed_) return;
  closed_ = true;
  pendingLines_.clear();
  buffer_.clear();
  buffer_.shrink_to_fit();
  clientGone_.request_stop();
  watch_.reset();
  fd_.reset();
  if (onClose_) std::exchange(onClose_, nullptr)(this);
}

}  // namespace vexo
