#include "app/SingleInstance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "models/LocalSocket.h"
#include "platform/Locations.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

// Knocks at `path`: a connection is the whole message.
bool knock(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() > localsocket::kMaxPathBytes) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

fs::path SingleInstance::defaultFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) return fs::path(runtime) / "vexo-companion";
  return locations::cachesFolder() / "vexo-companion";
}

SingleInstance::SingleInstance(fs::path folder, file::FileLock lock)
    : folder_(std::move(folder)), lock_(std::move(lock)) {}

std::unique_ptr<SingleInstance> SingleInstance::claim(const fs::path& folder, EventLoop& loop,
                                                      std::function<void()> raise) {
  localsocket::preparePrivateFolder(folder);
  std::optional<file::FileLock> lock = file::FileLock::tryLock(folder / "instance.lock");
  if (!lock) {
    // The holder listens shortly after taking the lock.
    for (int attempt = 0; attempt < 50 && !knock(folder / "instance.sock"); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }
  std::unique_ptr<SingleInstance> instance(new SingleInstance(folder, std::move(*lock)));
  // Under the lock, a socket file left by a crashed run is stale.
  instance->listener_ = localsocket::listenAt(instance->socketPath(), 4);
  instance->raise_ = std::move(raise);
  instance->watch_ = loop.watchFd(instance->listener_.get(), EPOLLIN,
                                  [self = instance.get()](std::uint32_t) { self->accept(); });
  return instance;
}

SingleInstance::~SingleInstance() {
  watch_.reset();
  std::error_code ignored;
  fs::remove(socketPath(), ignored);
}

void SingleInstance::accept() {
  bool knocked = false;
  for (;;) {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) break;  // EAGAIN: all taken
    // The folder is private, but only a launch of this user may raise us.
    if (localsocket::peerIsSameUser(peer.get())) knocked = true;
  }
  if (knocked && raise_) raise_();
}

}  // namespace vexo
