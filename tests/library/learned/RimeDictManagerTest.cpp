// Our snapshots against the real peer: Debian's librime tools export
// snapshots we read, and import the ones we write, in a private user folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "library/learned/LearnedDictionary.h"
#include "kit/RimeToolFolder.h"
#include "kit/TempDir.h"
#include "library/learned/LearnedTestWords.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using test::kNiHao;
using test::kShiJie;
const std::string kCeShi = "\xE6\xB5\x8B\xE8\xAF\x95";    // 测试

// A deployed luna_pinyin user folder whose installation id is "testhost".
class RimeDictManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string failure = rime_.deploy();
    ASSERT_EQ(failure, "");
    dir_.write("words.txt", kNiHao + "\tni hao\t3\n" + kShiJie + "\tshi jie\t2\n");
    ASSERT_EQ(tool({"/usr/bin/rime_dict_manager", "-i", "luna_pinyin", (dir_ / "words.txt").string()}), 0)
        << log();
    ASSERT_EQ(sync(), 0) << log();
  }

  int tool(const std::vector<std::string>& argv) { return rime_.run(argv); }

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

  std::string log() const { return rime_.log(); }

  test::RimeToolFolder rime_;
  const test::TempDir& dir_ = rime_.dir();
  const fs::path& sync_ = rime_.sync();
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
