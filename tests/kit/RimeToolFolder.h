// A Rime user folder deployed by librime's command-line tools (librime-bin),
// for tests that check our files against the real peer without linking
// librime: the tools run as child processes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/TempDir.h"

namespace vexo::test {

// Layout in a temporary folder: "user" is the user folder, whose
// installation.yaml names the installation `installationId` and the sync
// folder "user/sync"; the tools get a private HOME, TMPDIR and glog folder
// there, so they leave nothing behind.
//
// Threads: start() may be called from any thread while the object lives;
// the rest from the test's thread.
class RimeToolFolder {
 public:
  explicit RimeToolFolder(std::string installationId = "testhost");

  // Writes installation.yaml and a schema list of luna_pinyin, then deploys
  // with Debian's Rime data. Returns an empty text on success, else what
  // went wrong (a missing tool or schema, or the tools' log).
  std::string deploy();

  // Runs `argv` (argv[0] an absolute path) in the user folder and returns its
  // exit status; -1 when it could not start, did not exit normally, or had
  // to be killed after two minutes.
  int run(const std::vector<std::string>& argv);
  // Starts it and returns at once: its process id, or -1.
  pid_t start(const std::vector<std::string>& argv);
  // Waits for a tool start() returned, as run() does.
  static int finish(pid_t pid);

  // Every tool's standard output and error so far.
  std::string log() const;

  const TempDir& dir() const { return dir_; }
  const std::filesystem::path& user() const { return user_; }
  const std::filesystem::path& sync() const { return sync_; }
  const std::string& installationId() const { return installationId_; }

 private:
  TempDir dir_;
  std::filesystem::path user_;
  std::filesystem::path sync_;
  std::string installationId_;
};

}  // namespace vexo::test
