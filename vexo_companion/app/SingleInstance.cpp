#include "app/SingleInstance.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "models/LocalSocket.h"
#include "platform/Locations.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The running instance answers a knock with this byte once its window is
// forward.
constexpr char kRaised = '\n';
// The longest a knock waits for that answer.
constexpr milliseconds kAnswerWithin{2000};

// Knocks at `path`; true once the instance there has answered.
bool knock(const fs::path& path, milliseconds answerWithin) {
  const std::string& text = path.native();
  if (text.size() > localsocket::kMaxPathBytes) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
  pollfd ready{.fd = fd.get(), .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, static_cast<int>(answerWithin.count())) != 1) return false;
  char answer = 0;
  return ::read(fd.get(), &answer, 1) == 1 && answer == kRaised;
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
                                                      std::function<void()> raise, milliseconds patience) {
  const Clock::time_point deadline = Clock::now() + patience;
  for (;;) {
    localsocket::preparePrivateFolder(folder);
    std::optional<file::FileLock> lock;
    bool folderWentAway = false;
    try {
      lock = file::FileLock::tryLockRemovable(folder / "instance.lock");
    } catch (const std::system_error& error) {
      // An instance quitting just now removed the folder after we made it.
      if (error.code() != std::errc::no_such_file_or_directory) throw;
      folderWentAway = true;
    }
    if (lock) {
      std::unique_ptr<SingleInstance> instance(new SingleInstance(folder, std::move(*lock)));
      // Under the lock, a socket file left by a crashed run is stale.
      instance->listener_ = localsocket::listenAt(instance->socketPath(), 4);
      instance->raise_ = std::move(raise);
      instance->watch_ = loop.watchFd(instance->listener_.get(), EPOLLIN,
                                      [self = instance.get()](std::uint32_t) { self->accept(); });
      return instance;
    }
    const milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (!folderWentAway && knock(folder / "instance.sock", std::clamp(left, milliseconds(1), kAnswerWithin))) {
      return nullptr;
    }
    if (Clock::now() >= deadline) {
      throw AppError(localizedString("anotherInstanceDoesNotAnswer",
                                     "vexo-companion is already running but does not answer."));
    }
    // Starting instances listen shortly after taking the lock; quitting
    // ones let it go once their services have stopped.
    std::this_thread::sleep_for(milliseconds(100));
  }
}

SingleInstance::~SingleInstance() {
  stopAnswering();
  lock_.removeLockedFile(lockPath());
  // Only when empty: a launch may already be waiting with its own lock file.
  std::error_code ignored;
  fs::remove(folder_, ignored);
}

void SingleInstance::stopAnswering() {
  if (!listener_) return;
  watch_.reset();
  // Knocks still queued are dropped with the socket: they try again.
  listener_.reset();
  std::error_code ignored;
  fs::remove(socketPath(), ignored);
}

void SingleInstance::accept() {
  std::vector<UniqueFd> knocks;
  for (;;) {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!peer) break;  // EAGAIN: all taken
    // The folder is private, but only a launch of this user may raise us.
    if (localsocket::peerIsSameUser(peer.get())) knocks.push_back(std::move(peer));
  }
  if (knocks.empty()) return;
  if (raise_) raise_();
  for (const UniqueFd& peer : knocks) (void)::send(peer.get(), &kRaised, 1, MSG_NOSIGNAL);
}

}  // namespace vexo
