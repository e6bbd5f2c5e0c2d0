// Our snapshots against the real peer: Debian's librime tools export
// snapshots we read, and import the ones we write, in a private user folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "library/LearnedDictionary.h"
#include "kit/TempDir.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

const std::string kNiHao = "\xE4\xBD\xA0\xE5\xA5\xBD";    // 你好
const std::string kShiJie = "\xE4\xB8\x96\xE7\x95\x8C";   // 世界
const std::string kCeShi = "\xE6\xB5\x8B\xE8\xAF\x95";    // 测试
const fs::path kRimeData = "/usr/share/rime-data";
constexpr auto kToolTimeout = std::chrono::seconds(120);

// Runs `argv` in `cwd` with exactly `env`, standard output and error
// appended to `log`. Returns the exit status, or -1 when the tool had to be
// killed after kToolTimeout or did not exit normally.
int runTool(const fs::path& cwd, const std::vector<std::string>& argv,
            const std::vector<std::string>& env, const fs::path& log) {
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;

  const auto deadline = std::chrono::steady_clock::now() + kToolTimeout;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A deployed luna_pinyin user folder whose installation id is "testhost",
// with HOME, TMPDIR and glog pointed inside the temporary folder so the
// tools leave nothing behind.
class RimeDictManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/rime_deployer", "/usr/bin/rime_dict_manager"}) {
      ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: install librime-bin (scripts/install-deps)";
    }
    ASSERT_TRUE(fs::exists(kRimeData / "luna_pinyin.schema.yaml")) << "install rime-data-luna-pinyin";
    fs::create_directories(user_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    dir_.write("user/installation.yaml",
               "installation_id: \"testhost\"\nsync_dir: \"" + sync_.string() + "\"\n");
    dir_.write("user/default.custom.yaml", "patch:\n  schema_list:\n    - schema: luna_pinyin\n");
    ASSERT_EQ(tool({"/usr/bin/rime_deployer", "--build", user_.string(), kRimeData.string()}), 0) << log();
    dir_.write("words.txt", kNiHao + "\tni hao\t3\n" + kShiJie + "\tshi jie\t2\n");
    ASSERT_EQ(tool({"/usr/bin/rime_dict_manager", "-i", "luna_pinyin", (dir_ / "words.txt").string()}), 0)
        << log();
    ASSERT_EQ(sync(), 0) << log();
  }

  int tool(const std::vector<std::string>& argv) {
    const std::string home = (dir_ / "home").string();
    const std::string tmp = (dir_ / "tmp").string();
    return runTool(user_, argv,
                   {"HOME=" + home, "TMPDIR=" + tmp, "GLOG_log_dir=" + tmp, "GLOG_logtostderr=1",
                    "PATH=/usr/bin:/bin", "LANG=C.UTF-8"},
                   dir_ / "tools.log");
  }

  // rime_dict_manager -s: merges every device's snapshot into the user
  // database, then exports sync/testhost/luna_pinyin.userdb.txt.
  int sync() { return tool({"/usr/bin/rime_dict_manager", "-s"}); }

  LearnedDictionary ownSnapshot() const {
    return LearnedDictionary::fromSnapshot(test::readAll(sync_ / "testhost/luna_pinyin.userdb.txt"),
                                           "luna_pinyin");
  }

  // The live words as librime's plain export lists them: text -> commits.
  std::map<std::string, std::string> plainExport() {
    const fs::path out = dir_ / "export.txt";
    EXPECT_EQ(tool({"/usr/bin/rime_dict_manager", "-e", "luna_pinyin", out.string()}), 0) << log();
    std::map<std::string, std::string> words;
    std::string text = test::readAll(out);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end == std::string::npos ? text.size() : end + 1;
      if (line.empty() || line[0] == '#') continue;
      std::size_t first = line.find('\t');
      std::size_t last = line.rfind('\t');
      words[line.substr(0, first)] = line.substr(last + 1);
    }
    return words;
  }

  static const LearnedWord* find(const LearnedDictionary& dictionary, const std::string& text) {
    for (const LearnedWord& word : dictionary.words) {
      if (word.text == text) return &word;
    }
    return nullptr;
  }

  std::string log() const {
    return fs::exists(dir_ / "tools.log") ? test::readAll(dir_ / "tools.log") : std::string();
  }

  test::TempDir dir_;
  fs::path user_ = dir_ / "user";
  fs::path sync_ = dir_ / "user/sync";
};

TEST_F(RimeDictManagerTest, LibrimeImportsWhatWeWriteFromWhatItExported) {
  LearnedDictionary exported = ownSnapshot();
  ASSERT_NE(find(exported, kNiHao), nullptr) << test::readAll(sync_ / "testhost/luna_pinyin.userdb.txt");
  EXPECT_EQ(find(exported, kNiHao)->code, "ni hao");
  EXPECT_EQ(find(exported, kNiHao)->commits, 3);
  ASSERT_NE(find(exported, kShiJie), nullptr);
  EXPECT_EQ(find(exported, kShiJie)->commits, 2);

  // Another device learned a word and used one more often.
  LearnedDictionary other = exported;
  other.tick += 1;
  other.words.push_back({"ce shi", kCeShi, 5, 0.5, other.tick});
  for (LearnedWord& word : other.words) {
    if (word.text == kShiJie) word.commits = 7;
  }
  dir_.write("user/sync/otherdevice/luna_pinyin.userdb.txt", other.snapshotData("otherdevice"));
  ASSERT_EQ(sync(), 0) << log();

  LearnedDictionary merged = ownSnapshot();
  ASSERT_NE(find(merged, kCeShi), nullptr) << test::readAll(sync_ / "testhost/luna_pinyin.userdb.txt");
  EXPECT_EQ(find(merged, kCeShi)->code, "ce shi");
  EXPECT_EQ(find(merged, kCeShi)->commits, 5);
  EXPECT_EQ(find(merged, kShiJie)->commits, 7);
  EXPECT_EQ(find(merged, kNiHao)->commits, 3);
  EXPECT_GE(merged.tick, other.tick);
  EXPECT_EQ(plainExport(), (std::map<std::string, std::string>{{kCeShi, "5"}, {kNiHao, "3"}, {kShiJie, "7"}}));
}

TEST_F(RimeDictManagerTest, LibrimeKeepsOurDeletionMarkAndDropsTheWord) {
  const LearnedDictionary before = ownSnapshot();
  LearnedDictionary edited = before;
  ASSERT_TRUE(edited.markWordDeleted(kNiHao));
  dir_.write("user/sync/editor-0b6c2a57/luna_pinyin.userdb.txt", edited.snapshotData("editor-0b6c2a57"));
  ASSERT_EQ(sync(), 0) << log();

  // librime keeps the entry with the count of larger magnitude, as our
  // merge does: the mark -(3 + 1) survives in its next export, and the
  // word leaves its list of live words.
  LearnedDictionary after = ownSnapshot();
  ASSERT_NE(find(after, kNiHao), nullptr) << test::readAll(sync_ / "testhost/luna_pinyin.userdb.txt");
  EXPECT_EQ(find(after, kNiHao)->commits, -4);
  EXPECT_EQ(find(after, kShiJie)->commits, 2);
  const LearnedDictionary ours = LearnedDictionary::merged(std::vector{before, edited});
  for (const LearnedWord& word : after.words) {
    const LearnedWord* expected = find(ours, word.text);
    ASSERT_NE(expected, nullptr) << word.text;
    EXPECT_EQ(word.commits, expected->commits) << word.text;
  }
  EXPECT_EQ(plainExport(), (std::map<std::string, std::string>{{kShiJie, "2"}}));

  // A later sync with the editor's snapshot still there changes nothing.
  ASSERT_EQ(sync(), 0) << log();
  EXPECT_EQ(find(ownSnapshot(), kNiHao)->commits, -4);
}

}  // namespace
}  // namespace vexo
