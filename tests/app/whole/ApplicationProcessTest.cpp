// The real program, run as a user runs it (offscreen, with a home of its
// own): a second launch hands over to the first and ends; a launch while
// the first quits starts once it is gone; one nobody answers fails and
// says so; SIGTERM runs the stop sequence and the program ends cleanly,
// leaving nothing of its instance behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/TempDir.h"
#include "support/File.h"

extern char** environ;

namespace fs = std::filesystem;

namespace vexo {
namespace {

using namespace std::chrono_literals;

// The environment of this process with `changes` applied (nullopt unsets).
std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!changes.count(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

pid_t launch(const std::vector<std::string>& env, const fs::path& log) {
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  char* argv[] = {const_cast<char*>(VEXO_APP_EXECUTABLE), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, VEXO_APP_EXECUTABLE, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return pid;
}

// The exit status once the process ends within `limit`, else nullopt.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool waitForFile(const fs::path& file, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class ApplicationProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "runtime");
    fs::permissions(home_ / "runtime", fs::perms::owner_all);
  }

  pid_t start() { return launch(env_, log_); }
  std::string log() const { return test::readAll(log_); }

  // Ends `pid` with SIGTERM; its exit status, or nullopt (and SIGKILL) when
  // it did not end.
  std::optional<int> terminate(pid_t pid) {
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    const std::optional<int> status = waitFor(pid, 30s);
    if (!status) ::kill(pid, SIGKILL);
    return status;
  }

  // Holds the instance as a running instance that does not answer would.
  std::optional<file::FileLock> holdInstance() {
    fs::create_directories(instance_);
    fs::permissions(instance_, fs::perms::owner_all);
    return file::FileLock::tryLockRemovable(instance_ / "instance.lock");
  }

  test::TempDir home_;
  const std::vector<std::string> env_ = environment({
      {"HOME", home_.path().string()},
      {"XDG_CONFIG_HOME", (home_ / "config").string()},
      {"XDG_DATA_HOME", (home_ / "data").string()},
      {"XDG_CACHE_HOME", (home_ / "cache").string()},
      {"XDG_STATE_HOME", (home_ / "state").string()},
      {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
      {"QT_QPA_PLATFORM", "offscreen"},
      // No session bus and no display: the features stay off, nothing of
      // the user's desktop is touched.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"VEXO_SCREENSHOT", std::nullopt},
      {"LANG", "en_US.UTF-8"},
      {"LANGUAGE", std::nullopt},
      {"LC_ALL", std::nullopt},
      {"LC_MESSAGES", std::nullopt},
  });
  const fs::path instance_ = home_ / "runtime/vexo-companion";
  const fs::path socket_ = instance_ / "instance.sock";
  const fs::path log_ = home_ / "log";
};

TEST_F(ApplicationProcessTest, SecondLaunchHandsOverAndSigtermStopsCleanly) {
  const pid_t first = start();
  ASSERT_TRUE(waitForFile(socket_, 30s)) << log();

  const pid_t second = start();
  const std::optional<int> secondStatus = waitFor(second, 30s);
  ASSERT_TRUE(secondStatus) << "the second launch keeps running";
  EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0) << log();
  EXPECT_NE(log().find("its window was brought forward"), std::string::npos) << log();
  EXPECT_FALSE(waitFor(first, 0ms)) << "the first instance ended: " << log();

  const std::optional<int> status = terminate(first);
  ASSERT_TRUE(status) << "SIGTERM did not end the application";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log();
  EXPECT_FALSE(fs::exists(instance_)) << "the instance folder (socket, lock) is left behind";
}

// A first instance that holds the instance but is on its way out (it no
// longer answers): the launch waits for it to go and then runs itself.
TEST_F(ApplicationProcessTest, ALaunchWhileTheFirstQuitsStartsNormally) {
  std::optional<file::FileLock> quitting = holdInstance();
  ASSERT_TRUE(quitting);
  const pid_t launched = start();
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(waitFor(launched, 0ms)) << "the launch gave up while the first was quitting: " << log();
  quitting->removeLockedFile(instance_ / "instance.lock");
  quitting.reset();

  ASSERT_TRUE(waitForFile(socket_, 30s)) << "the launch did not start: " << log();
  EXPECT_FALSE(waitFor(launched, 500ms)) << "the launch ended: " << log();
  const std::optional<int> status = terminate(launched);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log();
}

// The instance is held and nobody answers: the launch says so and fails,
// instead of claiming that a window came forward.
TEST_F(ApplicationProcessTest, ALaunchNobodyAnswersIsReportedAsAFailure) {
  std::optional<file::FileLock> hung = holdInstance();
  ASSERT_TRUE(hung);
  const pid_t launched = start();
  const std::optional<int> status = waitFor(launched, 60s);
  if (!status) ::kill(launched, SIGKILL);
  ASSERT_TRUE(status) << log();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << log();
  EXPECT_NE(log().find("vexo-companion is already running but does not answer."), std::string::npos) << log();
  EXPECT_EQ(log().find("brought forward"), std::string::npos) << log();
}

}  // namespace
}  // namespace vexo
