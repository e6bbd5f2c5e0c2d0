// The Unix-domain socket plumbing of the models server: a private folder,
// a listening socket that never steals a live one, the peer's user check
// and bounded sends.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "support/UniqueFd.h"

namespace vexo::localsocket {

// The longest socket path a Unix address holds (its NUL not counted).
inline constexpr std::size_t kMaxPathBytes = sizeof(sockaddr_un::sun_path) - 1;

// Makes `folder` (and its missing parents, each 0700) or checks the one
// that exists: it must be a real folder (not a link) owned by the effective
// user, with no permission for group or others, because whoever can enter
// it can reach the socket. Throws AppError when an existing folder fails
// the check, std::system_error when creating or inspecting it fails.
// Returns the folder, opened for reading (a lock may be taken on it).
UniqueFd preparePrivateFolder(const std::filesystem::path& folder);

// Binds a non-blocking, close-on-exec stream socket at `path` (mode 0600)
// and listens. A socket file already there is removed only when nothing
// accepts connections on it; any other file is removed. Throws
// std::system_error: ENAMETOOLONG for a path over kMaxPathBytes (nothing is
// touched then), EINVAL for a path holding a NUL, the errno of socket,
// bind or listen; AppError when a live server answers at `path`.
UniqueFd listenAt(const std::filesystem::path& path, int backlog);

// True when the process at the other end of the connected socket `fd` runs
// as our effective user.
bool peerIsSameUser(int fd);

// Sends all of `bytes` on the non-blocking socket `fd` without raising
// SIGPIPE. When the peer's buffer is full, waits up to `stallLimit` for
// room each time. Returns false on any failure, a stall past the limit
// included; the socket is then unusable for framing.
bool sendAll(int fd, std::string_view bytes, std::chrono::milliseconds stallLimit);

}  // namespace vexo::localsocket
