// Waiting for the input method to export its learned-word snapshots: a
// one-shot waiter that fires the export request and returns once every
// snapshot named has been written afresh and reads as its dictionary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "library/learned/LearnedFolder.h"
#include "support/EventLoop.h"
#include "support/TimerId.h"
#include "support/UniqueFd.h"

namespace vexo {

class SerialQueue;

// One object per wait, living inside wait(); its state is touched only on
// the wait's own serial queue ("com.vexoinput.snapshot-export").
class RimeSnapshotExport {
 public:
  // The largest snapshot the settle check reads, the local bound of every
  // snapshot read; a larger one settles unread once its writer has closed
  // it.
  static constexpr auto kDefaultReadLimit = static_cast<std::size_t>(library::kLocalSnapshotLimit);
  // How long a snapshot must stay quiet before it is read.
  static constexpr std::chrono::milliseconds kSettleDelay{200};

  // `files` maps each snapshot file to the dictionary name it must carry;
  // all lie in one folder, the folder of the first file (a file elsewhere
  // never settles). An empty map returns at once without calling `trigger`.
  //
  // Otherwise creates the folder (with missing parents), watches it,
  // records how each file looks, arms the time-out, then calls `trigger`
  // (which asks the input method to export). Returns once every file has
  // been written to or renamed onto its path after the trigger was called,
  // differs from how it looked at the start (modification time, size or
  // inode), is a regular file reached without following a symbolic link,
  // reads as a snapshot of its dictionary or is larger than `readLimit`
  // (not read here: the reader that comes next refuses it with its own
  // size message, which says more than a time-out), and no write, close,
  // rename or deletion of any of them has happened for kSettleDelay. Files
  // that did not exist at the start count once they do.
  // Nothing is polled: each check follows a file-system event.
  //
  // Throws:
  // - std::system_error (std::filesystem::filesystem_error) when the folder
  //   cannot be created;
  // - AppError "Cannot observe Rime's learned-word export." when it cannot
  //   be watched (also when inotify's event queue breaks down);
  // - AppError "Rime did not finish exporting learned words. Try again after
  //   its sync completes." once `timeout` has passed (armed once, before the
  //   trigger; later events do not move it);
  // - Cancelled once `stop` is requested (the caller is going away: no
  //   reason to hold it for the rest of the time allowed);
  // - whatever `trigger` throws.
  // In the first two cases, and when `stop` was requested before, `trigger`
  // is not called.
  //
  // Threads: blocks the calling thread for the whole wait, which only the
  // time-out, a settled export or `stop` ends. Any thread may call it, and
  // separate waits are independent. `trigger` runs once, on the wait's own
  // queue thread ("snapshot-export"), and should return promptly: the
  // events it causes are handled on that thread after it returns. When wait
  // returns, the queue has stopped and every descriptor of the wait is
  // closed.
  // The time-out's text, also what a request that reached no input method
  // ends with.
  static std::string didNotFinishMessage();

  static void wait(std::map<std::filesystem::path, std::string> files,
                   std::chrono::milliseconds timeout, std::function<void()> trigger,
                   std::stop_token stop = {}, std::size_t readLimit = kDefaultReadLimit);

 private:
  // How a file looked: the fields that change when it is written in place
  // or replaced by a rename.
  struct Stamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };

  struct Snapshot {
    std::string dictionary;          // the name it must carry
    std::optional<Stamp> original;   // none when it did not exist at the start
    // Its latest event after the trigger was a close after writing or a
    // rename onto it: no writer is known to be half-way through.
    bool written = false;
  };

  RimeSnapshotExport(std::map<std::filesystem::path, std::string> files,
                     std::size_t readLimit, std::promise<void> reply);

  void begin(SerialQueue& queue, std::chrono::milliseconds timeout,
             const std::function<void()>& trigger, const std::stop_token& stop);
  void readEvents();
  void fileChanged(const std::string& name, std::uint32_t mask);
  void scheduleSettle();
  void checkSettled();
  bool settled(const std::filesystem::path& path, const Snapshot& snapshot) const;
  void finish(std::exception_ptr error);

  static std::optional<Stamp> stampOf(const std::filesystem::path& path);

  std::map<std::filesystem::path, Snapshot> files_;
  std::filesystem::path folder_;  // as written in the paths: files match by it
  std::size_t readLimit_;
  std::optional<std::promise<void>> reply_;  // empty once the wait has ended
  SerialQueue* queue_ = nullptr;
  UniqueFd inotify_;
  FdWatch watch_;  // reset before inotify_ closes
  int folderWatch_ = -1;
  bool triggered_ = false;
  TimerId settle_ = 0;
  TimerId timeout_ = 0;
};

}  // namespace vexo
