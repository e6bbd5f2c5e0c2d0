// The local socket through which the input method's models filter reaches
// the application's models: one request line in, one reply line out.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <unordered_map>

#include "models/ModelsLineHandler.h"
#include "support/EventLoop.h"
#include "support/File.h"
#include "support/SerialQueue.h"
#include "support/UniqueFd.h"

namespace vexo {

class ModelsConnection;
class ModelsReplyRoute;

// A Unix-domain stream server on its own serial queue. Each connection's
// bytes are cut into LF-ended UTF-8 lines (at most 16384 bytes; longer or
// ill-formed lines are dropped unanswered), each line goes to the handler
// once the previous one on that connection has been answered, and each
// reply goes back followed by an LF, in request order. Only processes of the
// same user may connect. A connection closes on end of stream, on more than
// 65536 unprocessed bytes, or when a reply cannot be sent (a client that
// stops reading gets 50 ms).
//
// Threads: every member is thread-safe; start, stop and connectionCount
// wait for the queue. The destructor stops the server and must not run on
// the queue (that is, not from inside the handler).
class VexoModelsServer {
 public:
  static constexpr const char* kQueueName = "com.vexoinput.companion.models.ipc";
  static constexpr int kBacklog = 16;
  // How long accepting rests when the process is out of descriptors.
  static constexpr std::chrono::milliseconds kAcceptPause{100};

  // <caches folder>/VexoModels/ipc.sock, where the filter script looks.
  // Throws std::system_error when there is no home folder.
  static std::filesystem::path defaultSocketPath();

  // Starts the queue; opens nothing. `handler` must not be null.
  VexoModelsServer(std::filesystem::path socketPath, std::shared_ptr<ModelsLineHandler> handler);
  ~VexoModelsServer();
  VexoModelsServer(const VexoModelsServer&) = delete;
  VexoModelsServer& operator=(const VexoModelsServer&) = delete;

  // Listens at the socket path; does nothing while already listening.
  // Prepares the socket's folder (created 0700; an existing one must be
  // ours and closed to others) and replaces a stale socket file, but never
  // one a live server answers on. Throws AppError (folder not private,
  // another server live) or std::system_error (ENAMETOOLONG for a path over
  // 107 bytes, folder, socket, bind and listen failures); the server then
  // stays stopped.
  void start();

  // Closes every connection (clients see end of stream) and the listening
  // socket, and removes the socket file this server made. A stopped server
  // can start again.
  void stop();

  bool isListening();
  std::size_t connectionCount();
  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  void startListening();
  void acceptConnections();
  void watchListener();
  void pauseAccepting();
  void stopOnQueue();

  const std::filesystem::path socketPath_;
  const std::shared_ptr<ModelsLineHandler> handler_;
  // Queue only:
  std::optional<file::FileLock> lock_;
  UniqueFd listenFd_;
  FdWatch acceptWatch_;
  std::unordered_map<ModelsConnection*, std::shared_ptr<ModelsConnection>> clients_;
  // Declared last: tasks still queued when the server goes run (and find
  // nothing to do) before anything above is destroyed.
  SerialQueue queue_;
  std::shared_ptr<ModelsReplyRoute> route_;
};

}  // namespace vexo
