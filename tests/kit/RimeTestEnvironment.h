// One librime per test program that drives librime directly (the plugin
// tests, the Lua module's end-to-end test), set up on a fresh user folder and
// deployed. Lives in vexo_testkit_rime, which only programs allowed to link
// librime link.
//
// glog 0.6 aborts on a second InitGoogleLogging in one process, and
// librime's setup calls it whenever it is handed an app name. So glog is
// initialised here, once per process, with its flags set explicitly (an
// empty log folder would send glog's files to /tmp), and librime is never
// handed an app name: the environment may then be set up again in the same
// process after TearDown.
//
// The engine bridge's tests do not use the environment: the bridge sets
// librime and glog up itself, and that set-up is what they test. They share
// the schema list writer below.
//
// Threads: SetUp and TearDown run on the test's main thread; one environment
// may be set up at a time (librime keeps one service per process).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/TempDir.h"
#include "platform/Locations.h"

namespace vexo::test {

// What differs between the programs' librime.
struct RimeTestSetup {
  // The shared data folder: Debian's Rime data unless the tests bring their own.
  std::filesystem::path sharedData = locations::rimeSharedDataFolder();
  // Written as the user folder's schema list (default.custom.yaml); empty
  // keeps the list of the shared default.yaml.
  std::vector<std::string> schemas;
  // librime's modules in load order. "plugins" loads Debian's Lua plugin, so
  // it comes before anything that needs Lua.
  std::vector<std::string> modules = {"default", "plugins"};
  // Files the deployment must leave in the user folder's "build" folder: the
  // check that it worked.
  std::vector<std::string> builtFiles;
  // glog's threshold (0 info, 1 warning, 2 error). glog is initialised once
  // per process, so only the first environment's value counts.
  int minLogLevel = 2;
  // Adds what else the user folder needs (schema patches, Lua scripts)
  // before librime starts; gets the user folder.
  std::function<void(const std::filesystem::path& user)> prepareUser;
};

// A gtest environment: register it with AddGlobalTestEnvironment for a
// whole program, or call SetUp/TearDown from one suite's
// SetUpTestSuite/TearDownTestSuite when the program's other suites do not
// need librime.
class RimeTestEnvironment : public ::testing::Environment {
 public:
  explicit RimeTestEnvironment(RimeTestSetup setup);
  ~RimeTestEnvironment() override;  // TearDown() when still set up

  // Creates the user and log folders in a new temporary folder, initialises
  // glog when the process has not, writes the schema list, runs prepareUser,
  // sets librime up and initialises it with the modules, and deploys. A
  // fatal test failure when another environment is set up, when the
  // maintenance does not start or a listed build file is missing.
  void SetUp() override;
  // Finalizes librime and removes the temporary folder. Does nothing when
  // not set up.
  void TearDown() override;

  // The user folder; empty before SetUp and after TearDown.
  const std::filesystem::path& userFolder() const { return user_; }

 private:
  RimeTestSetup setup_;
  std::unique_ptr<TempDir> root_;
  std::filesystem::path user_;
  bool running_ = false;
};

// Writes `user`/default.custom.yaml, whose patch makes `schemas` the schema
// list, creating `user` when missing. Throws std::system_error when the file
// cannot be written.
void writeRimeSchemaList(const std::filesystem::path& user,
                         const std::vector<std::string>& schemas);

}  // namespace vexo::test
