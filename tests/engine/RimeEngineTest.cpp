// The engine's life with the real librime: one runtime per process, one
// engine per user folder across processes, deploying, syncing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "RimeEngineFixture.h"
#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using test::kRimeSharedData;

// Runs `body` in a forked child and returns its exit code (-1 when it did
// not exit in time or by itself).
int inChild(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  if (child < 0) return -1;
  int status = 0;
  for (int waited = 0; waited < 600; ++waited) {  // up to 60 s
    if (::waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  return -1;
}

bool typesNihao(RimeEngine& engine) {
  if (!engine.openSession("luna_pinyin_simp")) return false;
  for (char c : std::string("nihao")) engine.key(c);
  auto candidates = engine.candidatesFromIndex(0, 1);
  return !candidates.empty() && candidates.front() == "你好";
}

TEST(RimeEngineRuntime, OneEnginePerProcessAndANewOneAfterClose) {
  test::TempDir dir;
  test::writeSchemaList(dir, "first");
  auto first = RimeEngine::create(kRimeSharedData, dir / "first");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->deploy());
  EXPECT_TRUE(typesNihao(*first));

  // Another folder, so only the process's runtime is in the way.
  EXPECT_EQ(RimeEngine::create(kRimeSharedData, dir / "second"), nullptr);

  first->close();
  first->close();  // harmless
  // librime's logging is set up once per process: a second setup would abort.
  auto again = RimeEngine::create(kRimeSharedData, dir / "first");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(typesNihao(*again));
  again.reset();
  EXPECT_NE(RimeEngine::create(kRimeSharedData, dir / "first"), nullptr);
}

TEST(RimeEngineRuntime, TheFolderLockRefusesAnotherHolder) {
  test::TempDir dir;
  {
    fs::create_directories(dir / "user");
    auto held = file::FileLock::tryLock(dir / "user/engine.lock");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(RimeEngine::create(kRimeSharedData, dir / "user"), nullptr);
  }
  // The refused start took no runtime: with the lock gone one starts.
  auto engine = RimeEngine::create(kRimeSharedData, dir / "user");
  ASSERT_NE(engine, nullptr);

  // Another process on the same folder: the lock refuses it, and its own
  // lock attempt shows the flock is held across the fork.
  const fs::path user = dir / "user";
  const int code = inChild([&] {
    if (RimeEngine::create(kRimeSharedData, user)) return 1;
    if (file::FileLock::tryLock(user / "engine.lock")) return 2;
    return 0;
  });
  EXPECT_EQ(code, 0);
  engine->close();
  EXPECT_EQ(inChild([&] { return file::FileLock::tryLock(user / "engine.lock") ? 0 : 1; }), 0);
}

TEST(RimeEngineRuntime, AFailedStartGivesBackWhatItTook) {
  test::TempDir dir;
  dir.write("blocked", "a file where the user folder should be");
  dir.write("nobuild/build", "a file where the build folder should be");
  const fs::path failing[][2] = {
      {kRimeSharedData, dir / "blocked"},
      {kRimeSharedData, dir / "nobuild"},
      {dir / "no-shared-folder", dir / "noshared"},
  };
  for (const auto& paths : failing) {
    EXPECT_EQ(RimeEngine::create(paths[0], paths[1]), nullptr) << paths[1];
    // Neither the runtime nor the folder's lock stays taken.
    auto engine = RimeEngine::create(kRimeSharedData, dir / "good");
    EXPECT_NE(engine, nullptr) << paths[1];
    if (fs::exists(paths[1] / "engine.lock")) {
      EXPECT_TRUE(file::FileLock::tryLock(paths[1] / "engine.lock").has_value());
    }
  }
}

using RimeEngineLife = test::DeployedRimeEngine;

TEST_F(RimeEngineLife, DeployListsTheSchemas) {
  auto schemas = engine_->schemas();
  EXPECT_EQ(schemas.size(), 3u);
  EXPECT_EQ(schemas["luna_pinyin"], "朙月拼音");
  EXPECT_EQ(schemas["luna_pinyin_simp"], "朙月拼音·简化字");
  EXPECT_EQ(schemas["double_pinyin_flypy"], "小鶴雙拼");
  EXPECT_TRUE(fs::exists(user() / "installation.yaml"));
  EXPECT_TRUE(fs::exists(user() / "build/luna_pinyin.schema.yaml"));
}

// The installation id librime wrote, which names this device's snapshot folder.
std::string installationId(const fs::path& user) {
  const std::string text = test::readAll(user / "installation.yaml");
  const std::string key = "installation_id: \"";
  const auto at = text.find(key);
  if (at == std::string::npos) return "";
  const auto end = text.find('"', at + key.size());
  return text.substr(at + key.size(), end - at - key.size());
}

TEST_F(RimeEngineLife, SyncRestoresAMissingUserDictionaryFromASnapshot) {
  // Teach the user dictionary a word and export it as this device's snapshot.
  ASSERT_TRUE(engine_->openSession("luna_pinyin_simp"));
  engine_->setLearningEnabled(true);
  for (char c : std::string("zhongguo")) engine_->key(c);
  ASSERT_TRUE(engine_->select(0));
  ASSERT_EQ(engine_->takeCommit(), "中国");
  ASSERT_TRUE(engine_->sync());
  EXPECT_FALSE(engine_->hasSession());
  const std::string id = installationId(user());
  ASSERT_FALSE(id.empty());
  // The dictionary keeps the traditional form; the schema simplifies output.
  ASSERT_NE(test::readAll(user() / "sync" / id / "luna_pinyin.userdb.txt").find("中國"),
            std::string::npos);
  engine_->close();

  // The snapshot becomes another device's; this device lost its dictionary.
  // Snapshots outside an installation folder are not this sync's: a
  // malformed one deeper down or at the top would make a restore fail.
  fs::rename(user() / "sync" / id, user() / "sync/other-device");
  fs::remove_all(user() / "luna_pinyin.userdb");
  dir_.write("user/sync/other-device/deeper/broken.userdb.txt", "not a snapshot\n");
  dir_.write("user/sync/top.userdb.txt", "not a snapshot\n");

  engine_ = RimeEngine::create(test::kRimeSharedData, user());
  ASSERT_NE(engine_, nullptr);
  // No session before the sync: opening one would create an empty dictionary.
  ASSERT_TRUE(engine_->sync());
  EXPECT_TRUE(fs::is_directory(user() / "luna_pinyin.userdb"));
  // Restored, the dictionary took part in the sync and was exported again.
  EXPECT_NE(test::readAll(user() / "sync" / id / "luna_pinyin.userdb.txt").find("中國"),
            std::string::npos);
}

TEST_F(RimeEngineLife, SyncFailsOnABrokenSnapshotOfAMissingDictionary) {
  dir_.write("user/sync/other-device/luna_pinyin.userdb.txt", "not a snapshot\n");
  EXPECT_FALSE(engine_->sync());
}

}  // namespace
}  // namespace vexo
