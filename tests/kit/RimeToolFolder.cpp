#include "kit/RimeToolFolder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace fs = std::filesystem;

namespace vexo::test {
namespace {

const fs::path kRimeData = "/usr/share/rime-data";
constexpr auto kToolTimeout = std::chrono::seconds(120);

}  // namespace

RimeToolFolder::RimeToolFolder(std::string installationId)
    : user_(dir_ / "user"), sync_(dir_ / "user/sync"), installationId_(std::move(installationId)) {
  fs::create_directories(user_);
  fs::create_directories(dir_ / "home");
  fs::create_directories(dir_ / "tmp");
}

std::string RimeToolFolder::deploy() {
  for (const char* tool : {"/usr/bin/rime_deployer", "/usr/bin/rime_dict_manager"}) {
    if (::access(tool, X_OK) != 0) {
      return std::string(tool) + " is missing: install librime-bin (scripts/install-deps)";
    }
  }
  if (!fs::exists(kRimeData / "luna_pinyin.schema.yaml")) return "install rime-data-luna-pinyin";
  dir_.write("user/installation.yaml",
             "installation_id: \"" + installationId_ + "\"\nsync_dir: \"" + sync_.string() + "\"\n");
  dir_.write("user/default.custom.yaml", "patch:\n  schema_list:\n    - schema: luna_pinyin\n");
  if (run({"/usr/bin/rime_deployer", "--build", user_.string(), kRimeData.string()}) != 0) {
    return "rime_deployer failed:\n" + log();
  }
  return {};
}

int RimeToolFolder::run(const std::vector<std::string>& argv) { return finish(start(argv)); }

pid_t RimeToolFolder::start(const std::vector<std::string>& argv) {
  const std::string tmp = (dir_ / "tmp").string();
  const std::vector<std::string> env = {"HOME=" + (dir_ / "home").string(), "TMPDIR=" + tmp,
                                        "GLOG_log_dir=" + tmp, "GLOG_logtostderr=1",
                                        "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  const fs::path logFile = dir_ / "tools.log";
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, user_.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

int RimeToolFolder::finish(pid_t pid) {
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string RimeToolFolder::log() const {
  return fs::exists(dir_ / "tools.log") ? readAll(dir_ / "tools.log") : std::string();
}

}  // namespace vexo::test
