// The words file "words.tsv": the words on screen now, and for a while
// those that left it, published for the input method's screen-words
// translator, which reads nothing else of ours.
//
// Format (UTF-8, LF line ends):
//   <expiry>\t<version>\n        expiry: Unix seconds of the write + 12;
//                                version: a UUID, new whenever the rows are
//                                rebuilt, kept by a plain rewrite
//   <code>\t<word>\t0\n          one per word on screen, first
//   <code>\t<word>\t<left>\n     one per word that left less than 300 s ago,
//                                with the Unix second it left
// Within each group rows are sorted by code, then word.
//
// What was on screen is private: the folder must be this user's own and
// closed to others, and the file is 0600.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "screenwords/WordIndexEntry.h"
#include "support/TimerId.h"
#include "support/UniqueFd.h"

namespace vexo {

class MainQueue;

// Main thread only: every method, and the deletion timer it schedules on
// the main queue.
class Snapshot {
 public:
  using Time = std::chrono::system_clock::time_point;
  // Gives the current time; only the deletion timer asks it (the other
  // operations are told the time by their caller).
  using Clock = std::function<Time()>;

  static constexpr std::string_view kFileName = "words.tsv";
  // How long a word stays in the file after it left the screen.
  static constexpr std::chrono::seconds kDepartedLifetime{300};
  // The header's expiry, counted from the write.
  static constexpr std::chrono::seconds kFileLifetime{12};
  // An unchanged file is rewritten (with a fresh header) at most this often.
  static constexpr std::chrono::seconds kRewriteInterval{4};

  // Makes `directory` (missing parents too, each new folder 0700) and
  // deletes a words file left there by an earlier run. Keeps the folder
  // open and writes only through that descriptor. `queue` (the main queue;
  // not owned, must outlive this object) runs the deletion timer.
  // Throws AppError when `directory` is not a folder of this user closed to
  // others (a symbolic link, another user's, group or other permission
  // bits set); std::system_error when it cannot be made or opened.
  Snapshot(const std::filesystem::path& directory, MainQueue& queue,
           Clock clock = std::chrono::system_clock::now);
  // Cancels a pending deletion; a kept file stays until the next start.
  ~Snapshot();
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  // The screen now holds `entries` (of every display; duplicates and
  // order do not matter): words no longer among them become departed at
  // `now`, returning words are visible again. Then write(now). Codes and
  // words hold no TAB or LF (WordIndex makes none).
  // Throws what write throws; the new state is kept either way.
  void update(const std::vector<WordIndexEntry>& entries, Time now);

  // Brings the file up to date for `now`: withdraws a pending deletion,
  // drops words gone for kDepartedLifetime or more, and replaces the file
  // atomically when the rows changed or kRewriteInterval has passed since
  // the last write. Throws std::system_error when the file cannot be
  // written; the state is kept, so the next write retries.
  void write(Time now);

  // The capture session is over: every visible word becomes departed at
  // `now`. With `keepFile`, a written file stays until the expiry in its
  // header (a timer deletes it then, unless a write comes first);
  // otherwise, or when nothing was written, the file is deleted now.
  void end(Time now, bool keepFile);

  // Deletes the file and forgets every word.
  void clear();

  // Cancels a pending deletion and deletes the file now. Never fails: a
  // missing or undeletable file is ignored.
  void removeFile();

  const std::filesystem::path& url() const { return url_; }

 private:
  using EntrySet = std::unordered_set<WordIndexEntry, WordIndexEntryHash>;

  void rebuildRows();
  void cancelTimer();

  UniqueFd folder_;
  std::filesystem::path url_;
  MainQueue& queue_;
  Clock clock_;

  EntrySet visible_;
  std::unordered_map<WordIndexEntry, Time, WordIndexEntryHash> departed_;
  Time nextExpiry_ = Time::max();
  std::string rows_;
  std::string version_;
  bool dirty_ = true;
  Time lastWrite_ = Time::min();  // Time::min(): no current file
  TimerId expiryTimer_ = 0;
};

}  // namespace vexo
