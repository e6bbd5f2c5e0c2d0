// The kit's X server: many test programs start theirs at once, on a machine
// where other X servers run too.
#include "kit/XvfbServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/X11Connection.h"

extern char** environ;

namespace vexo {
namespace {

// An X server started the way tools outside the kit start theirs.
pid_t startOutside(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "Xvfb");
  for (const char* more : {"-nolisten", "tcp", "-screen", "0", "320x200x24"}) arguments.emplace_back(more);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The root window's width on `display`, or -1 when nothing answers there.
int rootWidth(const std::string& display) {
  xcb_connection_t* connection = x11::connectExclusively(display.c_str(), nullptr);
  int width = -1;
  if (!xcb_connection_has_error(connection)) {
    width = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->width_in_pixels;
  }
  xcb_disconnect(connection);
  return width;
}

// Sixteen servers start at once, beside servers started outside the kit on
// the numbers the kit tries first: one that takes the display's lock file
// (an explicit number, as xvfb-run and desktops start theirs) and one that
// takes none (-displayfd, as the kit's used to). Every kit server comes
// up, each on a display of its own where it, and no other server, answers.
// VEXO_XVFB_STRESS_ROUNDS repeats it.
TEST(XvfbServerTest, ManyStartAtOnceBesideServersStartedOutsideTheKit) {
  if (std::string why = test::XvfbServer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  const char* asked = std::getenv("VEXO_XVFB_STRESS_ROUNDS");
  const int rounds = asked ? std::max(1, std::atoi(asked)) : 2;
  constexpr int kServers = 16;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<pid_t> outside = {startOutside({":20"}), startOutside({":21", "-displayfd", "1"})};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::set<std::string> displays;
    std::vector<std::thread> threads;
    // Every server stays up until all have been checked: the displays are
    // all in use at once.
    std::latch checked(kServers);
    for (int i = 0; i < kServers; ++i) {
      threads.emplace_back([&, i] {
        test::XvfbServer::Options options;
        options.width = 640 + 8 * i;  // tells the servers apart
        options.height = 480;
        options.pointDisplay = false;
        std::optional<test::XvfbServer> server;
        try {
          server.emplace(options);
          const int width = rootWidth(server->display());
          if (width != options.width) {
            std::lock_guard lock(mutex);
            failures.push_back(server->display() + " answers with a root " + std::to_string(width) +
                               " wide, not " + std::to_string(options.width));
          }
        } catch (const std::exception& error) {
          std::lock_guard lock(mutex);
          failures.push_back(error.what());
        }
        {
          std::lock_guard lock(mutex);
          if (server && !displays.insert(server->display()).second) failures.push_back(server->display() + " twice");
        }
        checked.arrive_and_wait();
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (pid_t pid : outside) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    for (const std::string& failure : failures) ADD_FAILURE() << "round " << round << ": " << failure;
  }
}

}  // namespace
}  // namespace vexo
