/*
 * vexo_ipc: the Lua module through which the input method's models filter
 * asks the companion application's models socket for one reply line.
 *
 *   local ipc = require("vexo_ipc")
 *   ipc.request(path, payload [, timeout_ms])  -> reply line without LF, or nil
 *   ipc.close()
 *
 * The call blocks its thread for at most the time limit (25 ms unless the
 * caller asks for 1..250 ms): typing must never wait long for a model. Every
 * failure returns nil, never a Lua error. Each thread keeps one connection
 * and reuses it while the same path is asked for; any failure closes it, so
 * a late reply can never answer a later request.
 *
 * This runs inside the input method's process: it links its own Lua (the
 * engine loads plugins with local symbol scope), exports only
 * luaopen_vexo_ipc, and sends with MSG_NOSIGNAL instead of touching the
 * process's signal handling.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <lua.h>

#define VEXO_IPC_EXPORT __attribute__((visibility("default")))

enum {
  kPathCapacity = sizeof(((struct sockaddr_un*)0)->sun_path), /* with its NUL */
  kDefaultLimitMs = 25,
  kMaxLimitMs = 250,
  kReplyCapacity = 8192, /* a reply line and its LF */
};

static __thread int g_fd = -1;
static __thread char g_path[kPathCapacity];

static int64_t now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int remaining_ms(int64_t deadline) {
  int64_t left = deadline - now_ms();
  return left > 0 ? (int)left : 0;
}

static void drop_connection(void) {
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
  memset(g_path, 0, sizeof g_path);
}

/* Waits for `events` until the deadline. Returns the poll result bits, or 0
 * when time ran out or poll failed. */
static short wait_for(int fd, short events, int64_t deadline) {
  for (;;) {
    int left = remaining_ms(deadline);
    if (left <= 0) return 0;
    struct pollfd want = {fd, events, 0};
    int ready = poll(&want, 1, left);
    if (ready > 0) return want.revents ? want.revents : events;
    if (ready < 0 && errno == EINTR) continue;
    return 0;
  }
}

/* Connects a new non-blocking socket to `path` and keeps it as the thread's
 * connection. Returns 1 on success. */
static int open_connection(const char* path, size_t length, int64_t deadline) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path, length);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int rc;
  do {
    rc = connect(fd, (const struct sockaddr*)&address, sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    /* A Unix socket connects at once or not at all (EAGAIN: backlog full);
     * EINPROGRESS is waited for all the same. */
    int error = 0;
    socklen_t size = sizeof error;
    if (errno != EINPROGRESS || !wait_for(fd, POLLOUT, deadline) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      close(fd);
      return 0;
    }
  }
  g_fd = fd;
  memcpy(g_path, path, length);
  g_path[length] = '\0';
  return 1;
}

/* How an exchange on a connection ended. */
enum outcome {
  kDone,
  kFailed,
  kStale, /* found closed before any reply byte: a server that went away */
};

static int peer_gone(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

static enum outcome send_all(const char* bytes, size_t length, int64_t deadline) {
  size_t sent = 0;
  while (sent < length) {
    ssize_t n = send(g_fd, bytes + sent, length - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += (size_t)n;
      continue;
    }
    if (n == 0) return kFailed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return peer_gone(errno) ? kStale : kFailed;
    short ready = wait_for(g_fd, POLLOUT, deadline);
    if (!ready || (ready & (POLLERR | POLLHUP | POLLNVAL))) return kFailed;
  }
  return kDone;
}

/* Reads up to the first LF into `reply` and stores the line's length. */
static enum outcome receive_line(char* reply, size_t* length, int64_t deadline) {
  size_t used = 0;
  while (used < kReplyCapacity) {
    ssize_t n = recv(g_fd, reply + used, kReplyCapacity - used, 0);
    if (n > 0) {
      const char* lf = memchr(reply + used, '\n', (size_t)n);
      /* Bytes after the LF are dropped: one request has one reply. */
      if (lf) {
        *length = (size_t)(lf - reply);
        return kDone;
      }
      used += (size_t)n;
      continue;
    }
    /* Closed before a byte of the reply came: the server we kept is gone. */
    if (n == 0) return used == 0 ? kStale : kFailed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return used == 0 && peer_gone(errno) ? kStale : kFailed;
    if (!wait_for(g_fd, POLLIN, deadline)) return kFailed;
  }
  return kFailed; /* no LF within the buffer */
}

static int l_request(lua_State* L) {
  size_t path_length = 0, payload_length = 0;
  const char* path = lua_tolstring(L, 1, &path_length);
  const char* payload = lua_tolstring(L, 2, &payload_length);
  int is_integer = 0;
  lua_Integer timeout = lua_tointegerx(L, 3, &is_integer);
  /* A NUL inside the path would name another socket (or the abstract
   * namespace) than the one the script asked for. */
  if (path == NULL || payload == NULL || payload_length == 0 || path_length == 0 ||
      path_length >= kPathCapacity || memchr(path, '\0', path_length) != NULL) {
    lua_pushnil(L);
    return 1;
  }
  int64_t limit = kDefaultLimitMs;
  if (is_integer && timeout >= 1) limit = timeout < kMaxLimitMs ? timeout : kMaxLimitMs;
  /* One deadline for connecting, sending, receiving and the retry. */
  int64_t deadline = now_ms() + limit;

  char reply[kReplyCapacity];
  for (int attempt = 0; attempt < 2; ++attempt) {
    int reused = 0;
    if (g_fd >= 0) {
      if (strlen(g_path) == path_length && memcmp(g_path, path, path_length) == 0) {
        reused = 1;
      } else {
        drop_connection();
      }
    }
    if (!reused && !open_connection(path, path_length, deadline)) break;
    size_t length = 0;
    enum outcome result = send_all(payload, payload_length, deadline);
    if (result == kDone) result = receive_line(reply, &length, deadline);
    if (result == kDone) {
      lua_pushlstring(L, reply, length);
      return 1;
    }
    drop_connection();
    /* A kept connection whose server is gone (it restarted) gets one more
     * try on a fresh one, within the same deadline. Other failures are not
     * retried: a server that is slow or answers badly would only do the
     * same work again for nobody. */
    if (!reused || result != kStale || remaining_ms(deadline) <= 0) break;
  }
  lua_pushnil(L);
  return 1;
}

static int l_close(lua_State* L) {
  (void)L;
  drop_connection();
  return 0;
}

VEXO_IPC_EXPORT int luaopen_vexo_ipc(lua_State* L) {
  lua_createtable(L, 0, 2);
  lua_pushcclosure(L, l_request, 0);
  lua_setfield(L, -2, "request");
  lua_pushcclosure(L, l_close, 0);
  lua_setfield(L, -2, "close");
  return 1;
}
