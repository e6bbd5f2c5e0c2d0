#include "models/VexoModelsServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "models/LocalSocket.h"
#include "models/ModelsConnection.h"
#include "platform/Locations.h"

namespace fs = std::filesystem;

namespace vexo {

fs::path VexoModelsServer::defaultSocketPath() {
  return locations::cachesFolder() / "VexoModels" / "ipc.sock";
}

VexoModelsServer::VexoModelsServer(fs::path socketPath, std::shared_ptr<ModelsLineHandler> handler)
    : socketPath_(std::move(socketPath)),
      handler_(std::move(handler)),
      queue_(kQueueName),
      route_(std::make_shared<ModelsReplyRoute>(queue_)) {}

VexoModelsServer::~VexoModelsServer() {
  stop();
  route_->detach();
}

void VexoModelsServer::start() {
  queue_.sync([this] {
    if (!listenFd_) startListening();
  });
}

void VexoModelsServer::stop() {
  queue_.sync([this] { stopOnQueue(); });
}

bool VexoModelsServer::isListening() {
  return queue_.sync([this] { return static_cast<bool>(listenFd_); });
}

std::size_t VexoModelsServer::connectionCount() {
  return queue_.sync([this] { return clients_.size(); });
}

void VexoModelsServer::startListening() {
  if (socketPath_.native().size() > localsocket::kMaxPathBytes) {
    throw std::system_error(ENAMETOOLONG, std::generic_category(), socketPath_.string());
  }
  // Two servers starting at once could each find the other's socket stale;
  // the lock lets only one of them look. It is taken on the folder itself,
  // so that no lock file is left behind.
  auto lock = file::FileLock::tryLock(localsocket::preparePrivateFolder(socketPath_.parent_path()));
  if (!lock) {
    throw AppError(localizedFormat("modelsServerAlreadyRunning",
                                   "Another copy of vexo-companion already serves the models at %@.",
                                   socketPath_.string()));
  }
  UniqueFd fd = localsocket::listenAt(socketPath_, kBacklog);
  listenFd_ = std::move(fd);
  try {
    watchListener();
  } catch (...) {
    listenFd_.reset();
    ::unlink(socketPath_.c_str());
    throw;
  }
  lock_ = std::move(lock);
}

void VexoModelsServer::acceptConnections() {
  while (listenFd_) {
    int accepted = ::accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (accepted < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pauseAccepting();
      }
      return;  // EAGAIN: nobody else waiting
    }
    UniqueFd fd(accepted);
    // The folder keeps other users out; this holds even if it did not.
    if (!localsocket::peerIsSameUser(fd.get())) continue;
    auto connection = std::make_shared<ModelsConnection>(
        std::move(fd), queue_.loop(), handler_, route_,
        [this](ModelsConnection* closed) { clients_.erase(closed); });
    try {
      connection->start();
    } catch (const std::system_error&) {
      continue;  // the loop cannot watch it: drop this client, keep serving
    }
    clients_.emplace(connection.get(), std::move(connection));
  }
}

void VexoModelsServer::watchListener() {
  acceptWatch_ = queue_.loop().watchFd(listenFd_.get(), EPOLLIN, [this](std::uint32_t) { acceptConnections(); });
}

// Out of descriptors, the waiting client stays in the backlog and the
// level-triggered watch would fire again at once: look again a little later
// instead of spinning.
void VexoModelsServer::pauseAccepting() {
  acceptWatch_.reset();
  queue_.postAfter(kAcceptPause, [this] {
    if (!listenFd_ || acceptWatch_) return;  // stopped, or started afresh
    try {
      watchListener();
    } catch (const std::system_error&) {
      pauseAccepting();
    }
  });
}

void VexoModelsServer::stopOnQueue() {
  bool wasListening = static_cast<bool>(listenFd_);
  acceptWatch_.reset();
  listenFd_.reset();
  std::vector<std::shared_ptr<ModelsConnection>> open;
  for (auto& [key, connection] : clients_) open.push_back(connection);
  for (auto& connection : open) connection->close();
  clients_.clear();
  // Only our own socket: a server that never started must not remove the
  // socket of the one that refused it.
  if (wasListening) ::unlink(socketPath_.c_str());
  lock_.reset();
}

}  // namespace vexo
