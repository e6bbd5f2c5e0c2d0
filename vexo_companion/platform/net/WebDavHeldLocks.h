// The WebDAV locks this device holds, kept in a small file of its private
// state from the moment a lock is granted until it is released. A lock the
// program could not release (it crashed, or the UNLOCK never arrived) would
// otherwise shut this very device out of its own record until the lock
// lapses: 10 minutes and more for a large library. The next save to the
// server releases such leftovers first.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vexo {

// The file is "<folder>/held-locks": one "<url>\t<token>\n" line per lock
// (the token as the server sent it, "<...>"). Writes are best effort: a
// file that cannot be written costs only the recovery after a crash, never
// a save. Thread-safe; the file is shared by every object of the process
// that names the same folder.
class WebDavHeldLocks {
 public:
  struct Entry {
    std::string url;
    std::string token;
    bool operator==(const Entry&) const = default;
  };

  // `folder` is made when missing (mode 0700).
  explicit WebDavHeldLocks(std::filesystem::path folder);

  // A lock just granted: recorded, and counted as held by this process.
  void add(const Entry& entry) const;
  // A lock released (or found gone): forgotten.
  void remove(const Entry& entry) const;
  // A lock no longer held by this process, but not known to be released
  // either (its UNLOCK failed): kept in the file for the next run.
  void keep(const Entry& entry) const;
  // The recorded locks on URLs that start with `prefix` that no lock
  // object of this process holds: those a crashed or earlier run left.
  std::vector<Entry> leftovers(const std::string& prefix) const;

  std::filesystem::path file() const { return folder_ / "held-locks"; }

 private:
  std::vector<Entry> read() const;
  void write(const std::vector<Entry>& entries) const;

  std::filesystem::path folder_;
};

}  // namespace vexo
