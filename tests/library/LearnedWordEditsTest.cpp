// The learned-word list and word deletions: the computations over learned
// file maps, and the writer that puts edited snapshots into a real sync
// folder under the sync-folder lock, checked once against librime's tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kit/FolderTree.h"
#include "kit/RimeToolFolder.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "library/DictionarySyncFixture.h"
#include "library/learned/LearnedFolder.h"
#include "library/learned/LearnedSnapshotChanged.h"
#include "library/LibraryInstallation.h"
#include "library/LibraryOperations.h"
#include "library/sync/SyncFolderLock.h"
#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using test::messageOf;
using test::snapshotOf;
using Words = std::vector<std::string>;

const std::string kNiHao = "\xE4\xBD\xA0\xE5\xA5\xBD";   // 你好
const std::string kShiJie = "\xE4\xB8\x96\xE7\x95\x8C";  // 世界
const std::string kCeShi = "\xE6\xB5\x8B\xE8\xAF\x95";   // 测试
const std::string kComposedE = "\xC3\xA9";               // é as one character
const std::string kDecomposedE = "e\xCC\x81";            // e + combining acute
const std::string kEditor = "editor-0B6C2A57-2D0E-4C39-9F6A-3F1C7B2E8D41";

LibraryFile user(std::string data) { return LibraryFile{std::move(data), false}; }

std::string editorPath(const std::string& dictionary) {
  return "Learned/" + kEditor + "/" + dictionary + ".userdb.txt";
}

std::set<std::string> pathsOf(const FilesMap& files) {
  std::set<std::string> paths;
  for (const auto& entry : files) paths.insert(entry.first);
  return paths;
}

const LearnedWord* find(const LearnedDictionary& dictionary, const std::string& text) {
  for (const LearnedWord& word : dictionary.words) {
    if (text::nfcEqual(word.text, text)) return &word;
  }
  return nullptr;
}

class LearnedWordEditsTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
};

// ---- the word list ----

TEST_F(LearnedWordEditsTest, ListsLiveWordsOnceByLargestUseThenTextOrder) {
  const FilesMap files{
      {"Learned/a/luna.userdb.txt",
       user(snapshotOf("luna",
                       {{"ni hao", kNiHao, 3},
                        {"shi jie", kShiJie, 5},
                        {"ce shi", kCeShi, -2},  // only ever deleted
                        {"zebra", "Zebra", 2},
                        {"e", kDecomposedE, 2},
                        {"ling", "ling", 0}},
                       "a"))},
      {"Learned/b/terra.userdb.txt",
       user(snapshotOf("terra",
                       {{"ni hao", kNiHao, 7},
                        {"nihao", kNiHao, 1},     // the same text under another code
                        {"shi jie", kShiJie, -9},  // a mark counts for nothing, however large
                        {"ce shi", kCeShi, -1},
                        {"apple", "apple", 2},
                        {"f", "f", 2},
                        {"e", kComposedE, 1}},
                       "b"))},
      // Outside the learned-path pattern: never read, so never a failure.
      {"Learned/a/x/luna.userdb.txt", user("not a snapshot")},
      {"Learned/a/luna.userdb.txt.bak", user("not a snapshot")},
      {"default.custom.yaml", user("patch: {}\n")},
  };
  // Ties in byte order of the composed texts: "Z" < "a" < "f" < "é"; the
  // decomposed spelling ("e" + U+0301) would sort before "f".
  EXPECT_EQ(LibraryOperations::learnedWords(files),
            (Words{kNiHao, kShiJie, "Zebra", "apple", "f", kComposedE, "ling"}));
  EXPECT_TRUE(LibraryOperations::learnedWords({}).empty());
}

TEST_F(LearnedWordEditsTest, SnapshotsOfOneDictionaryFromTwoFoldersAreOneDictionary) {
  const FilesMap files{
      {"Learned/a/luna.userdb.txt", user(snapshotOf("luna", {{"ni hao", kNiHao, 3, 4}}, "a"))},
      {"Learned/b/luna.userdb.txt",
       user(snapshotOf("luna", {{"ni hao", kNiHao, 6, 2}, {"ce shi", kCeShi, 1, 9}}, "b"))},
      {"Learned/a/terra.userdb.txt", user(snapshotOf("terra", {{"shi jie", kShiJie}}, "a"))},
  };
  std::vector<LearnedDictionary> dictionaries = LibraryOperations::loadLearnedDictionaries(files);
  ASSERT_EQ(dictionaries.size(), 2u);
  if (dictionaries[0].name != "luna") std::swap(dictionaries[0], dictionaries[1]);
  EXPECT_EQ(dictionaries[0].name, "luna");
  EXPECT_EQ(dictionaries[1].name, "terra");
  ASSERT_EQ(dictionaries[0].words.size(), 2u);
  ASSERT_NE(find(dictionaries[0], kNiHao), nullptr);
  EXPECT_EQ(find(dictionaries[0], kNiHao)->commits, 6);
  EXPECT_EQ(dictionaries[0].tick, 9u);
}

TEST_F(LearnedWordEditsTest, OneBadSnapshotFailsTheWholeCall) {
  const FilesMap good{
      {"Learned/a/luna.userdb.txt", user(snapshotOf("luna", {{"ni hao", kNiHao}}, "a"))}};
  const struct {
    const char* what;
    std::string path;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"a header naming another dictionary", "Learned/b/luna.userdb.txt",
       snapshotOf("terra", {{"ni hao", kNiHao}}, "b"), "The dictionary name does not match its file."},
      {"an empty file", "Learned/b/luna.userdb.txt", "",
       "The dictionary name does not match its file."},
      {"a word line without statistics", "Learned/b/terra.userdb.txt",
       "#@/db_name\tterra\nni hao \t" + kNiHao + "\tc=1 d=1.0\n", "Invalid word statistics on line 2."},
  };
  for (const auto& c : cases) {
    FilesMap files = good;
    files.emplace(c.path, user(c.bytes));
    EXPECT_EQ(messageOf([&] { LibraryOperations::loadLearnedDictionaries(files); }), c.message) << c.what;
    EXPECT_EQ(messageOf([&] { LibraryOperations::learnedWords(files); }), c.message) << c.what;
    EXPECT_EQ(messageOf([&] { LibraryOperations::deletingWord(kNiHao, files, kEditor); }), c.message)
        << c.what;
  }
}

// ---- deletions ----

class DeletingWordTest : public LearnedWordEditsTest {
 protected:
  const FilesMap files_{
      {"Learned/a/luna.userdb.txt",
       user(snapshotOf("luna", {{"ni hao", kNiHao, 3, 4}, {"shi jie", kShiJie, 2, 5}}, "a"))},
      {"Learned/b/luna.userdb.txt",
       user(snapshotOf("luna", {{"ni hao", kNiHao, 4, 2}, {"ce shi", kCeShi, 5, 8}}, "b"))},
      {"Learned/a/terra.userdb.txt",
       user(snapshotOf("terra", {{"nihao", kNiHao, 1, 1}, {"zebra", "Zebra", 1, 3}}, "a"))},
      {"Learned/a/cangjie.userdb.txt", user(snapshotOf("cangjie", {{"shi jie", kShiJie, 1, 1}}, "a"))},
  };
};

TEST_F(DeletingWordTest, WordInTwoDictionariesGetsTwoEditorSnapshots) {
  const FilesMap edited = LibraryOperations::deletingWord(kNiHao, files_, kEditor);

  std::set<std::string> paths = pathsOf(files_);
  paths.insert(editorPath("luna"));
  paths.insert(editorPath("terra"));
  EXPECT_EQ(pathsOf(edited), paths);
  for (const auto& [path, file] : files_) EXPECT_EQ(edited.at(path), file) << path;

  const LibraryFile& luna = edited.at(editorPath("luna"));
  EXPECT_FALSE(luna.bundled);
  EXPECT_NE(luna.data.find("#@/user_id\t" + kEditor + "\n"), std::string::npos) << luna.data;
  // The merge of both of luna's snapshots: every word of each, the word
  // itself marked past the larger of its counts, and a clock past both.
  const LearnedDictionary dictionary = LearnedDictionary::fromSnapshot(luna.data, "luna");
  ASSERT_EQ(dictionary.words.size(), 3u) << luna.data;
  EXPECT_EQ(find(dictionary, kNiHao)->commits, -5);
  EXPECT_EQ(find(dictionary, kShiJie)->commits, 2);
  EXPECT_EQ(find(dictionary, kCeShi)->commits, 5);
  EXPECT_GT(dictionary.tick, 8u);
  EXPECT_EQ(find(LearnedDictionary::fromSnapshot(edited.at(editorPath("terra")).data, "terra"), kNiHao)
                ->commits,
            -2);

  // What the input method merges from all of them no longer holds the word.
  EXPECT_EQ(LibraryOperations::learnedWords(edited), (Words{kCeShi, kShiJie, "Zebra"}));
}

TEST_F(DeletingWordTest, LaterDeletionRewritesTheSameEditorSnapshots) {
  const FilesMap first = LibraryOperations::deletingWord(kNiHao, files_, kEditor);
  const FilesMap second = LibraryOperations::deletingWord(kShiJie, first, kEditor);

  // luna is rewritten in place, cangjie gets its first editor snapshot,
  // terra (which never held the word) keeps the one it had.
  std::set<std::string> paths = pathsOf(first);
  paths.insert(editorPath("cangjie"));
  EXPECT_EQ(pathsOf(second), paths);
  EXPECT_EQ(second.at(editorPath("terra")), first.at(editorPath("terra")));
  const LearnedDictionary luna = LearnedDictionary::fromSnapshot(second.at(editorPath("luna")).data, "luna");
  EXPECT_LT(find(luna, kNiHao)->commits, 0);
  EXPECT_LT(find(luna, kShiJie)->commits, 0);
  EXPECT_EQ(LibraryOperations::learnedWords(second), (Words{kCeShi, "Zebra"}));
}

TEST_F(DeletingWordTest, WordHeldNowhereLiveLeavesTheMapAsItIs) {
  FilesMap files = files_;
  files.emplace("Learned/a/marks.userdb.txt", user(snapshotOf("marks", {{"gone", "gone", -3}}, "a")));
  // Not held at all; another text under the same code; only deletion marks.
  for (const std::string& word : {std::string("\xE6\x97\xA0"), std::string("ni hao"), std::string("gone")}) {
    EXPECT_EQ(LibraryOperations::deletingWord(word, files, kEditor), files) << word;
  }
}

TEST_F(DeletingWordTest, CanonicallyEquivalentSpellingDeletesTheWord) {
  const FilesMap files{
      {"Learned/a/luna.userdb.txt", user(snapshotOf("luna", {{"e", kComposedE, 2}}, "a"))}};
  const FilesMap edited = LibraryOperations::deletingWord(kDecomposedE, files, kEditor);
  EXPECT_EQ(edited.size(), 2u);
  EXPECT_TRUE(LibraryOperations::learnedWords(edited).empty());
}

TEST_F(DeletingWordTest, CountAtItsLimitCannotBeMarked) {
  const FilesMap files{{"Learned/a/luna.userdb.txt",
                        user(snapshotOf("luna", {{"ni hao", kNiHao, 2147483647}}, "a"))}};
  EXPECT_EQ(messageOf([&] { LibraryOperations::deletingWord(kNiHao, files, kEditor); }),
            "This word's statistics cannot be updated safely.");
}

// ---- writing edits into the sync folder ----

// Holds the sync-folder lock from another descriptor of this process, or
// from a child process, until it goes away.
class ForeignLock {
 public:
  ForeignLock(const fs::path& folder, bool inChild) {
    if (!inChild) {
      lock_ = file::FileLock::tryLock(folder);
      EXPECT_TRUE(lock_);
      return;
    }
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      const char locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &locked, 1);
      char ignored;
      (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char locked = 'n';
    EXPECT_EQ(::read(ready[0], &locked, 1), 1);
    EXPECT_EQ(locked, 'y');
    ::close(ready[0]);
  }
  ~ForeignLock() {
    if (child_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;

 private:
  std::optional<file::FileLock> lock_;
  pid_t child_ = -1;
  int release_ = -1;
};

class ApplyLearnedTest : public LearnedWordEditsTest {
 protected:
  void SetUp() override {
    dir_.write("sync/a/luna.userdb.txt",
               snapshotOf("luna", {{"ni hao", kNiHao, 3, 4}, {"shi jie", kShiJie, 2, 5}}, "a"));
    dir_.write("sync/b/luna.userdb.txt", snapshotOf("luna", {{"ni hao", kNiHao, 4, 2}}, "b"));
    dir_.write("sync/a/terra.userdb.txt", snapshotOf("terra", {{"zebra", "Zebra", 1, 3}}, "a"));
    installation_.library.learned = root_;
    read_ = library::readLearnedFiles(root_);
    ASSERT_EQ(read_.size(), 3u);
    edited_ = LibraryOperations::deletingWord(kNiHao, read_, kEditor);
    ASSERT_EQ(edited_.size(), 4u);
  }

  // Nothing is left locked once a call returns, however it ended.
  void expectUnlocked() { EXPECT_EQ(messageOf([&] { SyncFolderLock::take(root_); }), "(no error)"); }

  test::TempDir dir_;
  const fs::path root_ = dir_ / "sync";
  LibraryInstallation installation_;
  FilesMap read_;
  FilesMap edited_;
};

TEST_F(ApplyLearnedTest, WritesOnlyWhatChangedAndNeverRemoves) {
  const auto before = test::folderTree(root_);
  installation_.applyLearned(edited_, read_);
  EXPECT_EQ(library::readLearnedFiles(root_), edited_);
  const auto after = test::folderTree(root_);
  for (const char* unchanged : {"a/luna.userdb.txt", "b/luna.userdb.txt", "a/terra.userdb.txt"}) {
    EXPECT_EQ(after.at(unchanged), before.at(unchanged)) << unchanged << " was rewritten";
  }
  expectUnlocked();

  // A second deletion by the same editor replaces its snapshot of luna and
  // adds none; a path left out of the new map stays on disk.
  FilesMap next = LibraryOperations::deletingWord(kShiJie, edited_, kEditor);
  ASSERT_EQ(next.size(), edited_.size());
  next.erase("Learned/a/terra.userdb.txt");
  installation_.applyLearned(next, edited_);
  FilesMap expected = next;
  expected.emplace("Learned/a/terra.userdb.txt", edited_.at("Learned/a/terra.userdb.txt"));
  EXPECT_EQ(library::readLearnedFiles(root_), expected);
  EXPECT_EQ(test::folderTree(root_).at("a/terra.userdb.txt"), before.at("a/terra.userdb.txt"));
  EXPECT_EQ(LibraryOperations::learnedWords(library::readLearnedFiles(root_)), Words{"Zebra"});

  // Nothing changed: nothing written.
  const auto settled = test::folderTree(root_);
  installation_.applyLearned(expected, expected);
  EXPECT_EQ(test::folderTree(root_), settled);
}

TEST_F(ApplyLearnedTest, LockHeldElsewhereRefusesWithoutWriting) {
  for (const bool inChild : {false, true}) {
    SCOPED_TRACE(inChild ? "another process" : "another descriptor");
    const auto before = test::folderTree(root_);
    {
      ForeignLock held(root_, inChild);
      EXPECT_EQ(messageOf([&] { installation_.applyLearned(edited_, read_); }), test::kAlreadyRunning);
      // A map that fails validation is refused as such before the lock.
      FilesMap invalid = edited_;
      invalid.insert_or_assign(editorPath("luna"), LibraryFile{edited_.at(editorPath("luna")).data, true});
      EXPECT_EQ(messageOf([&] { installation_.applyLearned(invalid, read_); }),
                "Invalid learned dictionary: " + editorPath("luna"));
    }
    EXPECT_EQ(test::folderTree(root_), before);
  }
  installation_.applyLearned(edited_, read_);
  EXPECT_EQ(library::readLearnedFiles(root_), edited_);
}

TEST_F(ApplyLearnedTest, SnapshotsChangedSinceReadingAreNeverOverwritten) {
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"the input method exported again",
       [&] { dir_.write("sync/a/luna.userdb.txt", snapshotOf("luna", {{"ni hao", kNiHao, 9, 9}}, "a")); }},
      {"another device's snapshot arrived",
       [&] { dir_.write("sync/c/terra.userdb.txt", snapshotOf("terra", {{"ce shi", kCeShi}}, "c")); }},
      {"a snapshot went away", [&] { fs::remove(root_ / "b/luna.userdb.txt"); }},
  };
  for (const auto& c : cases) {
    c.change();
    const auto before = test::folderTree(root_);
    EXPECT_THROW(installation_.applyLearned(edited_, read_), LearnedSnapshotChanged) << c.what;
    EXPECT_EQ(test::folderTree(root_), before) << c.what;
    expectUnlocked();
  }
}

TEST_F(ApplyLearnedTest, RefusalsLeaveTheFolderAsItWas) {
  dir_.write("elsewhere/luna.userdb.txt", "x");
  fs::create_directory_symlink(dir_ / "elsewhere", root_ / "linked");
  read_ = library::readLearnedFiles(root_);  // the link is not listed
  edited_ = LibraryOperations::deletingWord(kNiHao, read_, kEditor);
  FilesMap invalid = edited_;
  invalid.emplace("Learned/x/luna.userdb.txt", user(snapshotOf("terra", {}, "x")));

  const struct {
    const char* what;
    std::optional<fs::path> syncFolder;
    FilesMap next;
    std::string message;
  } cases[] = {
      {"no sync folder", std::nullopt, edited_, test::kCannotOpen},
      {"no sync folder, whatever the files", std::nullopt, invalid, test::kCannotOpen},
      {"a sync folder that is not there", dir_ / "missing", edited_, test::kCannotOpen},
      {"a file where the folder should be", root_ / "a/luna.userdb.txt", edited_, test::kCannotOpen},
      {"a snapshot under another dictionary's name", root_, invalid,
       "Invalid learned dictionary: Learned/x/luna.userdb.txt"},
      // A valid resource path, but no learned snapshot; it sorts after the
      // editor snapshots, which must not be written first.
      {"a resource path", root_,
       [&] {
         FilesMap next = edited_;
         next.emplace("default.custom.yaml", user("patch: {}\n"));
         return next;
       }(),
       "Invalid learned dictionary path."},
      {"a user folder reached through a link", root_,
       [&] {
         FilesMap next = edited_;
         next.emplace("Learned/linked/luna.userdb.txt", edited_.at(editorPath("luna")));
         return next;
       }(),
       "Cannot use linked or unsafe path: linked/luna.userdb.txt"},
  };
  const auto before = test::folderTree(dir_.path());
  for (const auto& c : cases) {
    LibraryInstallation installation;
    installation.library.learned = c.syncFolder;
    EXPECT_EQ(messageOf([&] { installation.applyLearned(c.next, read_); }), c.message) << c.what;
    EXPECT_EQ(test::folderTree(dir_.path()), before) << c.what;
  }
  expectUnlocked();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// ---- against librime ----

TEST(LearnedWordEditsRimeTest, LibrimeDropsTheWordWeDeleted) {
  test::EnglishInterface english;
  test::RimeToolFolder rime;
  ASSERT_EQ(rime.deploy(), "");
  rime.dir().write("words.txt", kNiHao + "\tni hao\t3\n" + kShiJie + "\tshi jie\t2\n");
  const auto tool = [&](std::vector<std::string> argv) { return rime.run(argv); };
  ASSERT_EQ(tool({"/usr/bin/rime_dict_manager", "-i", "luna_pinyin", (rime.dir() / "words.txt").string()}), 0)
      << rime.log();
  // Imports every snapshot of the sync folder, then exports its own.
  const auto sync = [&] { return tool({"/usr/bin/rime_dict_manager", "-s"}); };
  ASSERT_EQ(sync(), 0) << rime.log();

  const FilesMap exported = library::readLearnedFiles(rime.sync());
  ASSERT_EQ(LibraryOperations::learnedWords(exported), (Words{kNiHao, kShiJie})) << rime.log();
  LibraryInstallation installation;
  installation.library.learned = rime.sync();
  installation.applyLearned(LibraryOperations::deletingWord(kNiHao, exported, kEditor), exported);
  ASSERT_EQ(sync(), 0) << rime.log();

  const std::string own = "Learned/" + rime.installationId() + "/luna_pinyin.userdb.txt";
  const FilesMap after = library::readLearnedFiles(rime.sync());
  ASSERT_NE(after.at(own), exported.at(own)) << "librime exported nothing new";
  EXPECT_EQ(LibraryOperations::learnedWords({{own, after.at(own)}}), Words{kShiJie});
  EXPECT_EQ(LibraryOperations::learnedWords(after), Words{kShiJie});
}

}  // namespace
}  // namespace vexo
