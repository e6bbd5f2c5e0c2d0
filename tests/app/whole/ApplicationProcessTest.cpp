// The real program, run as a user runs it (offscreen, with a home of its
// own): a second launch hands over to the first and ends; SIGTERM runs the
// stop sequence and the program ends cleanly, leaving no socket behind.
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

TEST(ApplicationProcessTest, SecondLaunchHandsOverAndSigtermStopsCleanly) {
  test::TempDir home;
  fs::create_directories(home / "runtime");
  fs::permissions(home / "runtime", fs::perms::owner_all);
  const std::vector<std::string> env = environment({
      {"HOME", home.path().string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CACHE_HOME", (home / "cache").string()},
      {"XDG_STATE_HOME", (home / "state").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"QT_QPA_PLATFORM", "offscreen"},
      // No session bus and no display: the features stay off, nothing of
      // the user's desktop is touched.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
      {"DISPLAY", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"VEXO_SCREENSHOT", std::nullopt},
  });
  const fs::path socket = home / "runtime/vexo-companion/instance.sock";
  const fs::path log = home / "log";

  const pid_t first = launch(env, log);
  ASSERT_TRUE(waitForFile(socket, 30s)) << test::readAll(log);

  const pid_t second = launch(env, log);
  const std::optional<int> secondStatus = waitFor(second, 30s);
  ASSERT_TRUE(secondStatus) << "the second launch keeps running";
  EXPECT_TRUE(WIFEXITED(*secondStatus) && WEXITSTATUS(*secondStatus) == 0) << test::readAll(log);
  EXPECT_FALSE(waitFor(first, 0ms)) << "the first instance ended: " << test::readAll(log);

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  const std::optional<int> status = waitFor(first, 30s);
  if (!status) ::kill(first, SIGKILL);
  ASSERT_TRUE(status) << "SIGTERM did not end the application";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << test::readAll(log);
  EXPECT_FALSE(fs::exists(socket)) << "the instance socket is left behind";
}

}  // namespace
}  // namespace vexo
