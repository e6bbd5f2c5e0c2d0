// The learned snapshots of a sync folder as the cloud library sync sees
// them: read, validated and written back, with real files and with the
// snapshots librime's own tools export and import.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/InterfaceLanguage.h"
#include "library/sync/ICloudDictionarySync.h"
#include "library/learned/LearnedDictionary.h"
#include "library/learned/LearnedSnapshotChanged.h"
#include "kit/FolderTree.h"
#include "kit/RimeToolFolder.h"
#include "kit/TempDir.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

const std::string kNiHao = "\xE4\xBD\xA0\xE5\xA5\xBD";   // 你好
const std::string kCeShi = "\xE6\xB5\x8B\xE8\xAF\x95";   // 测试

std::string snapshot(const std::string& name, const std::string& user, std::uint64_t tick,
                     std::int64_t commits = 1) {
  LearnedDictionary dictionary{name, {{"ni hao", kNiHao, commits, 1.0, tick}}, tick};
  return dictionary.snapshotData(user);
}

// A valid snapshot of exactly `size` bytes: a header, then one comment line
// padded out (the reader skips lines that begin with "#").
std::string snapshotOfSize(const std::string& name, std::size_t size) {
  std::string text = "# Rime user dictionary\n#@/db_name\t" + name + "\n#";
  text.append(size - text.size() - 1, 'x');
  text += '\n';
  return text;
}

LibraryFile user(std::string data) { return LibraryFile{std::move(data), false}; }

template <typename F>
std::string appErrorOf(F&& f) {
  try {
    f();
  } catch (const AppError& error) {
    return error.message();
  }
  return "(no AppError)";
}

class ICloudDictionarySyncTest : public testing::Test {
 protected:
  void TearDown() override { InterfaceLanguage(InterfaceLanguage::english).apply(); }

  test::TempDir dir_;
  const fs::path root_ = dir_ / "sync";
  const ICloudDictionarySync sync_{root_};
};

// ---- reading ----

TEST_F(ICloudDictionarySyncTest, ReadsExactlyTheLearnedFiles) {
  const std::string a = snapshot("luna_pinyin", "host-a", 3);
  const std::string b = snapshot("terra.extra", "host_b", 9);
  dir_.write("sync/host-a/luna_pinyin.userdb.txt", a);
  dir_.write("sync/host_b/terra.extra.userdb.txt", b);
  // Passed over: a file directly in the sync folder, one two levels down,
  // names not matching the pattern, hidden entries, links, a folder named
  // like a snapshot, and a user folder whose name the pattern refuses.
  dir_.write("sync/luna_pinyin.userdb.txt", a);
  dir_.write("sync/host-a/deeper/luna_pinyin.userdb.txt", a);
  dir_.write("sync/host-a/LUNA.USERDB.TXT", snapshot("LUNA", "host-a", 1));
  dir_.write("sync/host-a/notes.txt", "x");
  dir_.write("sync/host-a/luna_pinyin.userdb.txt.bak", a);
  dir_.write("sync/host-a/.luna_pinyin.userdb.txt", snapshot(".luna_pinyin", "host-a", 1));
  dir_.write("sync/.hidden/luna_pinyin.userdb.txt", a);
  dir_.write("sync/host a/luna_pinyin.userdb.txt", a);
  fs::create_directories(root_ / "host-a/folder.userdb.txt");
  fs::create_symlink("luna_pinyin.userdb.txt", root_ / "host-a/linked.userdb.txt");
  fs::create_symlink("host-a", root_ / "linkedhost");
  dir_.write("elsewhere/luna_pinyin.userdb.txt", a);
  fs::create_symlink(dir_ / "elsewhere", root_ / "outside");

  const FilesMap files = sync_.readSnapshot();
  EXPECT_EQ(files, (FilesMap{{"Learned/host-a/luna_pinyin.userdb.txt", user(a)},
                             {"Learned/host_b/terra.extra.userdb.txt", user(b)}}));
}

TEST_F(ICloudDictionarySyncTest, SyncFolderReachedThroughALinkIsRead) {
  const std::string a = snapshot("luna_pinyin", "h", 3);
  dir_.write("real/h/luna_pinyin.userdb.txt", a);
  fs::create_symlink(dir_ / "real", root_);
  EXPECT_EQ(sync_.readSnapshot(), (FilesMap{{"Learned/h/luna_pinyin.userdb.txt", user(a)}}));
}

TEST_F(ICloudDictionarySyncTest, MissingSyncFolderIsAnEmptyLibrary) {
  EXPECT_TRUE(sync_.readSnapshot().empty());
  EXPECT_TRUE(ICloudDictionarySync{}.readSnapshot().empty());
}

TEST_F(ICloudDictionarySyncTest, EveryFileMustReadUnderItsOwnName) {
  const std::string noName = "The dictionary name does not match its file.";
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {snapshot("other", "h", 1), noName},
      {"", noName},  // an empty file
      {"#@/db_name\tluna_pinyin\n#@/db_name\tluna_pinyin\n", noName},  // two names
      {"#@/db_name\tluna_pinyin\n\xFF\n", "This learned dictionary is not UTF-8 text."},
      {"#@/db_name\tluna_pinyin\nni hao \t" + kNiHao + "\tc=1 d=1.0\n",
       "Invalid word statistics on line 2."},
  };
  for (const Case& c : cases) {
    dir_.write("sync/h/luna_pinyin.userdb.txt", c.bytes);
    EXPECT_EQ(appErrorOf([&] { sync_.readSnapshot(); }), c.message) << c.bytes;
  }
}

TEST_F(ICloudDictionarySyncTest, SizeLimitCountsEveryFileAndLetsTheExactLimitPass) {
  const std::size_t half = ICloudDictionarySync::kSizeLimit / 2;
  const std::string a = snapshotOfSize("a", half);
  const std::string b = snapshotOfSize("b", ICloudDictionarySync::kSizeLimit - half);
  dir_.write("sync/h/a.userdb.txt", a);
  dir_.write("sync/h/b.userdb.txt", b);
  const FilesMap files = sync_.readSnapshot();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("Learned/h/b.userdb.txt").data, b);

  dir_.write("sync/h/b.userdb.txt", snapshotOfSize("b", b.size() + 1));
  EXPECT_EQ(appErrorOf([&] { sync_.readSnapshot(); }),
            "The learned dictionary exceeds the keyboard's WebDAV limit. Select server sync to "
            "transfer it.");
  // One file alone over the limit, with nothing before it.
  fs::remove(root_ / "h/a.userdb.txt");
  dir_.write("sync/h/b.userdb.txt", snapshotOfSize("b", ICloudDictionarySync::kSizeLimit + 1));
  EXPECT_EQ(appErrorOf([&] { sync_.readSnapshot(); }),
            "The learned dictionary exceeds the keyboard's WebDAV limit. Select server sync to "
            "transfer it.");
}

TEST_F(ICloudDictionarySyncTest, SnapshotReadsAfterPrepareAndNotAtAllWhenItFails) {
  const std::string a = snapshot("luna_pinyin", "h", 3);
  // The export happens in prepare; what it wrote is what is read.
  const FilesMap files =
      sync_.snapshot([&] { dir_.write("sync/h/luna_pinyin.userdb.txt", a); });
  EXPECT_EQ(files, (FilesMap{{"Learned/h/luna_pinyin.userdb.txt", user(a)}}));

  // A failing prepare is what comes out, not the unreadable file.
  dir_.write("sync/h/broken.userdb.txt", "# not a snapshot\n");
  EXPECT_EQ(appErrorOf([&] { sync_.snapshot([] { throw AppError("typing"); }); }), "typing");
  EXPECT_EQ(appErrorOf([&] { sync_.snapshot({}); }),
            "The dictionary name does not match its file.");
}

// ---- validating ----

TEST_F(ICloudDictionarySyncTest, ValidateAcceptsOnlyLearnedSnapshots) {
  const std::string good = snapshot("luna_pinyin", "h", 3);
  EXPECT_NO_THROW(ICloudDictionarySync::validate({}));
  EXPECT_NO_THROW(ICloudDictionarySync::validate(
      {{"Learned/h/luna_pinyin.userdb.txt", user(good)},
       {"Learned/other/luna_pinyin.userdb.txt", user(snapshot("luna_pinyin", "other", 1))}}));

  struct Case {
    FilesMap files;
    std::string message;
  };
  const Case cases[] = {
      // A resource path is a valid library entry, but not here.
      {{{"default.custom.yaml", user("patch: {}\n")}},
       "WebDAV contains an invalid learned dictionary."},
      {{{"Learned/h/luna_pinyin.userdb.txt", LibraryFile{good, true}}},
       "Invalid learned dictionary: Learned/h/luna_pinyin.userdb.txt"},
      {{{"Learned/h/luna_pinyin.userdb.txt", user(snapshot("terra", "h", 1))}},
       "Invalid learned dictionary: Learned/h/luna_pinyin.userdb.txt"},
      {{{"learned/h/luna_pinyin.userdb.txt", user(good)}},
       "Invalid or duplicate Rime resource: learned/h/luna_pinyin.userdb.txt"},
      {{{"Learned/h/x/luna_pinyin.userdb.txt", user(good)}},
       "Invalid or duplicate Rime resource: Learned/h/x/luna_pinyin.userdb.txt"},
      // The name line is right, the words are not.
      {{{"Learned/h/luna_pinyin.userdb.txt",
         user("#@/db_name\tluna_pinyin\nni hao \t" + kNiHao + "\tc=1 d=-1 t=1\n")}},
       "Invalid word statistics on line 2."},
      {{{"Learned/h/luna_pinyin.userdb.txt",
         user("#@/db_name\tluna_pinyin\n#@/tick\tsoon\n")}},
       "Invalid dictionary clock on line 2."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(appErrorOf([&] { ICloudDictionarySync::validate(c.files); }), c.message)
        << c.files.begin()->first;
  }
}

// ---- writing ----

TEST_F(ICloudDictionarySyncTest, PathChanged) {
  const FilesMap base{{"p", user("1")}, {"q", user("1")}, {"r", user("1")}};
  const FilesMap next{{"p", user("1")}, {"q", user("2")}, {"r", LibraryFile{"1", true}},
                      {"s", user("1")}};
  EXPECT_FALSE(ICloudDictionarySync::pathChanged("p", base, next));
  EXPECT_TRUE(ICloudDictionarySync::pathChanged("q", base, next));
  EXPECT_TRUE(ICloudDictionarySync::pathChanged("r", base, next));
  EXPECT_TRUE(ICloudDictionarySync::pathChanged("s", base, next));
  EXPECT_TRUE(ICloudDictionarySync::pathChanged("s", next, base));
  EXPECT_FALSE(ICloudDictionarySync::pathChanged("t", base, next));
}

TEST_F(ICloudDictionarySyncTest, WritesWhatChangedAndLeavesTheRest) {
  const auto v = [](const std::string& name, std::uint64_t tick) {
    return snapshot(name, "h", tick);
  };
  // already: the file holds the new bytes, though not the base's.
  dir_.write("sync/h/already.userdb.txt", v("already", 2));
  // replaced: the file equals the base.
  dir_.write("sync/h/replaced.userdb.txt", v("replaced", 1));
  // removed: only in the base, the file still equals it.
  dir_.write("sync/h/removed.userdb.txt", v("removed", 1));
  // bundled: differs only in the flag.
  dir_.write("sync/h/bundled.userdb.txt", v("bundled", 1));
  // untouched: the same in both maps, whatever the file holds.
  dir_.write("sync/h/untouched.userdb.txt", "anything");
  const FilesMap base{
      {"Learned/h/already.userdb.txt", user(v("already", 1))},
      {"Learned/h/replaced.userdb.txt", user(v("replaced", 1))},
      {"Learned/h/removed.userdb.txt", user(v("removed", 1))},
      {"Learned/h/bundled.userdb.txt", user(v("bundled", 1))},
      {"Learned/h/untouched.userdb.txt", user(v("untouched", 1))},
  };
  const FilesMap next{
      {"Learned/h/already.userdb.txt", user(v("already", 2))},
      {"Learned/h/replaced.userdb.txt", user(v("replaced", 5))},
      {"Learned/h/bundled.userdb.txt", LibraryFile{v("bundled", 1), true}},
      {"Learned/h/untouched.userdb.txt", user(v("untouched", 1))},
      {"Learned/newhost/created.userdb.txt", user(v("created", 7))},
  };
  const auto before = test::folderTree(root_);

  bool finished = false;
  sync_.apply(base, next, [&] {
    // The files are in place when the input method is asked to import.
    EXPECT_EQ(test::readAll(root_ / "h/replaced.userdb.txt"), v("replaced", 5));
    finished = true;
  });
  EXPECT_TRUE(finished);

  const auto after = test::folderTree(root_);
  EXPECT_EQ(after.at("h/already.userdb.txt"), before.at("h/already.userdb.txt"));
  EXPECT_EQ(after.at("h/bundled.userdb.txt"), before.at("h/bundled.userdb.txt"));
  EXPECT_EQ(after.at("h/untouched.userdb.txt"), before.at("h/untouched.userdb.txt"));
  EXPECT_EQ(after.at("h/replaced.userdb.txt").content, v("replaced", 5));
  EXPECT_EQ(after.count("h/removed.userdb.txt"), 0u);
  EXPECT_EQ(after.at("newhost/created.userdb.txt").content, v("created", 7));
  // What was written reads back as the library it came from.
  FilesMap expected = next;
  expected.erase("Learned/h/bundled.userdb.txt");
  expected.emplace("Learned/h/bundled.userdb.txt", user(v("bundled", 1)));
  dir_.write("sync/h/untouched.userdb.txt", v("untouched", 1));
  EXPECT_EQ(sync_.readSnapshot(), expected);
}

TEST_F(ICloudDictionarySyncTest, RefusesEveryRiskBeforeTheFirstWrite) {
  const std::string old = snapshot("a", "h", 1);
  const std::string fresh = snapshot("a", "h", 2);
  dir_.write("sync/h/a.userdb.txt", old);
  dir_.write("sync/h/z.userdb.txt", snapshot("z", "h", 1));
  dir_.write("elsewhere/a.userdb.txt", old);
  fs::create_symlink(dir_ / "elsewhere", root_ / "linked");
  // "a" comes first in path order and would be written if checks ran late.
  const FilesMap base{{"Learned/h/a.userdb.txt", user(old)},
                      {"Learned/h/z.userdb.txt", user(snapshot("z", "h", 1))}};

  struct Case {
    const char* what;
    FilesMap next;
    std::string message;  // empty: LearnedSnapshotChanged
  };
  const Case cases[] = {
      {"a file equals neither base nor new",
       {{"Learned/h/a.userdb.txt", user(fresh)},
        {"Learned/h/z.userdb.txt", user(snapshot("z", "h", 3))}},
       ""},
      {"a path that is no learned path",
       {{"Learned/h/a.userdb.txt", user(fresh)},
        {"Learned/h/z.userdb.txt", user(snapshot("z", "h", 1))},
        {"Zoo/default.yaml", user("x")}},
       "Invalid learned dictionary path."},
      {"a user folder reached through a link",
       {{"Learned/h/a.userdb.txt", user(fresh)},
        {"Learned/h/z.userdb.txt", user(snapshot("z", "h", 1))},
        {"Learned/linked/a.userdb.txt", user(fresh)}},
       "Cannot use linked or unsafe path: linked/a.userdb.txt"},
  };
  // Someone else (the input method) rewrote z since the snapshot.
  dir_.write("sync/h/z.userdb.txt", snapshot("z", "h", 2));
  for (const Case& c : cases) {
    const auto before = test::folderTree(dir_.path());
    bool finished = false;
    if (c.message.empty()) {
      EXPECT_THROW(sync_.apply(base, c.next, [&] { finished = true; }), LearnedSnapshotChanged)
          << c.what;
    } else {
      EXPECT_EQ(appErrorOf([&] { sync_.apply(base, c.next, [&] { finished = true; }); }),
                c.message)
          << c.what;
    }
    EXPECT_FALSE(finished) << c.what;
    EXPECT_EQ(test::folderTree(dir_.path()), before) << c.what;
  }
}

TEST_F(ICloudDictionarySyncTest, AnExportBetweenTheCheckAndTheWriteIsNeverOverwritten) {
  const std::string old = snapshot("a", "h", 1);
  dir_.write("sync/h/a.userdb.txt", old);
  const FilesMap base{{"Learned/h/a.userdb.txt", user(old)}};
  const FilesMap next{{"Learned/h/a.userdb.txt", user(snapshot("a", "h", 5))},
                      {"Learned/other/a.userdb.txt", user(snapshot("a", "other", 5))}};
  const ICloudDictionarySync::Changes changes = sync_.checkChanges(base, next);
  EXPECT_EQ(changes.batch.size(), 2u);

  // The input method exports once the check has passed.
  const std::string exported = snapshot("a", "h", 2);
  dir_.write("sync/h/a.userdb.txt", exported);
  const auto before = test::folderTree(root_);
  EXPECT_THROW(ICloudDictionarySync::write(changes), LearnedSnapshotChanged);
  EXPECT_EQ(test::folderTree(root_), before) << "nothing written, the export kept";

  // A file that appeared where the check found none is an export too.
  dir_.write("sync/h/a.userdb.txt", old);
  const ICloudDictionarySync::Changes again = sync_.checkChanges(base, next);
  dir_.write("sync/other/a.userdb.txt", snapshot("a", "other", 2));
  EXPECT_THROW(ICloudDictionarySync::write(again), LearnedSnapshotChanged);
  EXPECT_EQ(test::readAll(root_ / "h/a.userdb.txt"), old);
}

TEST_F(ICloudDictionarySyncTest, ChangedErrorSpeaksTheInterfaceLanguage) {
  EXPECT_STREQ(LearnedSnapshotChanged().what(),
               "Learned words changed during sync. Try again when typing pauses.");
  InterfaceLanguage(InterfaceLanguage::traditional).apply();
  EXPECT_STREQ(LearnedSnapshotChanged().what(),
               "\xE5\xAD\xB8\xE7\xBF\x92\xE8\xA9\x9E\xE5\x9C\xA8\xE5\x90\x8C\xE6\xAD\xA5\xE6\x9C"
               "\x9F\xE9\x96\x93\xE7\x99\xBC\xE7\x94\x9F\xE4\xBA\x86\xE8\xAE\x8A\xE5\x8C\x96\xE3"
               "\x80\x82\xE8\xAB\x8B\xE5\x9C\xA8\xE6\x9A\xAB\xE5\x81\x9C\xE8\xBC\xB8\xE5\x85\xA5"
               "\xE5\xBE\x8C\xE9\x87\x8D\xE8\xA9\xA6\xE3\x80\x82");
}

// ---- against librime ----

class ICloudDictionarySyncRimeTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(rime_.deploy(), "");
    rime_.dir().write("words.txt", kNiHao + "\tni hao\t3\n");
    ASSERT_EQ(importWords("words.txt"), 0) << rime_.log();
    ASSERT_EQ(syncRime(), 0) << rime_.log();
  }

  int importWords(const std::string& file) {
    return rime_.run({"/usr/bin/rime_dict_manager", "-i", "luna_pinyin", (rime_.dir() / file).string()});
  }
  // Imports every device's snapshot, then exports its own.
  int syncRime() { return rime_.run({"/usr/bin/rime_dict_manager", "-s"}); }

  static const LearnedWord* find(const LearnedDictionary& dictionary, const std::string& text) {
    for (const LearnedWord& word : dictionary.words) {
      if (word.text == text) return &word;
    }
    return nullptr;
  }

  test::RimeToolFolder rime_;
  const std::string own_ = "Learned/testhost/luna_pinyin.userdb.txt";
  const std::string other_ = "Learned/otherdevice/luna_pinyin.userdb.txt";
};

TEST_F(ICloudDictionarySyncRimeTest, LibrimeImportsTheMergedLibraryWeWrite) {
  const ICloudDictionarySync sync{rime_.sync()};
  const FilesMap base = sync.snapshot([&] { ASSERT_EQ(syncRime(), 0) << rime_.log(); });
  ASSERT_EQ(base.size(), 1u) << rime_.log();
  ASSERT_EQ(base.begin()->first, own_);
  EXPECT_NO_THROW(ICloudDictionarySync::validate(base));
  const LearnedDictionary mine = LearnedDictionary::fromSnapshot(base.at(own_).data, "luna_pinyin");
  ASSERT_NE(find(mine, kNiHao), nullptr);

  // The shared library brings another device's snapshot of the dictionary.
  LearnedDictionary theirs{"luna_pinyin", {{"ce shi", kCeShi, 5, 0.5, mine.tick + 1}}, mine.tick + 1};
  FilesMap next = base;
  next.emplace(other_, user(theirs.snapshotData("otherdevice")));
  ICloudDictionarySync::validate(next);

  sync.apply(base, next, [&] { ASSERT_EQ(syncRime(), 0) << rime_.log(); });

  // librime took the other device's word into its own export.
  const FilesMap after = sync.readSnapshot();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at(other_), next.at(other_));
  const LearnedDictionary merged =
      LearnedDictionary::fromSnapshot(after.at(own_).data, "luna_pinyin");
  ASSERT_NE(find(merged, kCeShi), nullptr) << after.at(own_).data;
  EXPECT_EQ(find(merged, kCeShi)->commits, 5);
  ASSERT_NE(find(merged, kNiHao), nullptr);
  EXPECT_EQ(find(merged, kNiHao)->commits, 3);
}

TEST_F(ICloudDictionarySyncRimeTest, AnExportDuringTheRunIsNeverOverwritten) {
  const ICloudDictionarySync sync{rime_.sync()};
  const FilesMap base = sync.readSnapshot();
  ASSERT_EQ(base.count(own_), 1u);

  // The user typed a new word and the input method exported again.
  rime_.dir().write("more.txt", kCeShi + "\tce shi\t2\n");
  ASSERT_EQ(importWords("more.txt"), 0) << rime_.log();
  ASSERT_EQ(syncRime(), 0) << rime_.log();
  const std::string exported = test::readAll(rime_.sync() / "testhost/luna_pinyin.userdb.txt");
  ASSERT_NE(exported, base.at(own_).data);

  // A merge made from the older snapshot would drop that word.
  LearnedDictionary stale = LearnedDictionary::fromSnapshot(base.at(own_).data, "luna_pinyin");
  stale.tick += 1;
  FilesMap next = base;
  next[own_] = user(stale.snapshotData("testhost"));
  next.emplace(other_, user(stale.snapshotData("otherdevice")));
  EXPECT_THROW(sync.apply(base, next, [] { FAIL() << "finish ran"; }), LearnedSnapshotChanged);
  EXPECT_EQ(test::readAll(rime_.sync() / "testhost/luna_pinyin.userdb.txt"), exported);
  EXPECT_FALSE(fs::exists(rime_.sync() / "otherdevice"));

  // The next attempt starts from the new export and goes through.
  const FilesMap fresh = sync.readSnapshot();
  FilesMap again = fresh;
  again.emplace(other_, user(stale.snapshotData("otherdevice")));
  sync.apply(fresh, again, [&] { ASSERT_EQ(syncRime(), 0) << rime_.log(); });
  const LearnedDictionary now = LearnedDictionary::fromSnapshot(
      test::readAll(rime_.sync() / "testhost/luna_pinyin.userdb.txt"), "luna_pinyin");
  EXPECT_NE(find(now, kCeShi), nullptr);
  EXPECT_NE(find(now, kNiHao), nullptr);
}

}  // namespace
}  // namespace vexo
