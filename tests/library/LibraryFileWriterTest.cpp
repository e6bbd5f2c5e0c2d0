#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/AppError.h"
#include "library/LibraryFileWriterTesting.h"
#include "library/LibraryInstallation.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Contents = LibraryInstallation::Contents;
using Batch = LibraryInstallation::WriteBatch;
using Expected = LibraryInstallation::ExpectedFiles;

// What a test needs to tell "untouched", "appended in place" and "replaced"
// apart.
struct FileState {
  bool exists = false;
  std::string content;
  ino_t inode = 0;
  mode_t mode = 0;
  timespec modified{};
  timespec changed{};
};

FileState stateOf(const fs::path& path) {
  FileState state;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.inode = st.st_ino;
  state.mode = st.st_mode & 0777;
  state.modified = st.st_mtim;
  state.changed = st.st_ctim;
  if (S_ISREG(st.st_mode)) state.content = test::readAll(path);
  return state;
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::string changedMessage(const std::string& name) {
  return "File changed during sync: " + name;
}

// Regular files anywhere under `folder`: a leftover temporary file shows.
int countFiles(const fs::path& folder) {
  int count = 0;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) ++count;
  }
  return count;
}

// Caps the size of the files this process writes while it lives: a write
// past the cap fails with EFBIG (SIGXFSZ ignored), the way a full disk or
// quota stops a write midway.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit cap = saved_;
    cap.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

class LibraryFileWriterTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;

  fs::path put(const std::string& relative, const std::string& content, mode_t mode = 0644) {
    fs::path path = dir_.write(relative, content);
    fs::permissions(path, static_cast<fs::perms>(mode));
    return path;
  }

  // The AppError message the batch failed with; "" when it succeeded.
  static std::string appErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const AppError& error) {
      return error.message();
    }
    return "";
  }

  // The errno of the std::system_error the batch failed with; 0 when it
  // succeeded.
  static int systemErrorOf(const std::function<void()>& call) {
    try {
      call();
    } catch (const std::system_error& error) {
      return error.code().value();
    }
    return 0;
  }

  test::TempDir dir_;
};

TEST_F(LibraryFileWriterTest, EachKindOfEntry) {
  enum class Effect { untouched, appended, replaced, created, removed };
  struct Case {
    const char* label;
    std::string relative;
    Contents before;
    mode_t beforeMode;
    Contents after;
    std::optional<std::string> expected;  // the caller's copy under the file name
    Effect effect;
    mode_t mode;         // checked after the call when not 0
    bool changed = false;  // fails with "File changed during sync"
  };
  const std::string sel = "rime-jit-selected-luna_pinyin.tsv";
  const Case cases[] = {
      {"unchanged file", "a.txt", "same", 0644, "same", {}, Effect::untouched, 0},
      {"unchanged selection file needs no expected copy", sel, "a\n", 0600, "a\n", {},
       Effect::untouched, 0},
      {"replace keeps the mode", "a.txt", "old", 0640, "new", {}, Effect::replaced, 0640},
      {"new file with its folders", "sub/deep/a.txt", {}, 0, "new", {}, Effect::created, 0},
      {"remove", "a.txt", "old", 0644, {}, {}, Effect::removed, 0},
      {"remove a missing file", "a.txt", {}, 0, {}, {}, Effect::removed, 0},
      {"selection file grows by appending", sel, "l1\n", 0600, "l1\nl2\n", "l1\n",
       Effect::appended, 0600},
      {"every allowed name character", "rime-jit-selected-Az09_-.tsv", "x\n", 0640, "x\ny\n",
       "x\n", Effect::appended, 0640},
      {"selection file not extended is replaced", sel, "l1\nl2\n", 0600, "l2\n", "l1\nl2\n",
       Effect::replaced, 0600},
      {"selection file removed", sel, "l1\n", 0600, {}, "l1\n", Effect::removed, 0},
      {"new selection file is private, folders made", "fresh/new/" + sel, {}, 0, "n\n", {},
       Effect::created, 0600},
      {"new selection file ignores the expected copy", sel, {}, 0, "n\n", "stale",
       Effect::created, 0600},
      {"selection file missing from expected", sel, "a\n", 0600, "a\nb\n", {}, Effect::untouched,
       0, true},
      {"selection file differs from expected", sel, "a\n", 0600, "a\nb\n", "b\n",
       Effect::untouched, 0, true},
      {"selection removal is checked too", sel, "a\n", 0600, {}, "b\n", Effect::untouched, 0,
       true},
      // Not selection files: no expected copy needed, replaced atomically.
      {"nothing between prefix and extension", "rime-jit-selected-.tsv", "a\n", 0644, "a\nb\n",
       {}, Effect::replaced, 0644},
      {"dot in the name", "rime-jit-selected-a.b.tsv", "a\n", 0644, "a\nb\n", {},
       Effect::replaced, 0644},
      {"space in the name", "rime-jit-selected-a b.tsv", "a\n", 0644, "a\nb\n", {},
       Effect::replaced, 0644},
      {"non-ASCII name", "rime-jit-selected-\xC3\xA9.tsv", "a\n", 0644, "a\nb\n", {},
       Effect::replaced, 0644},
      {"other extension", "rime-jit-selected-a.tsv.bak", "a\n", 0644, "a\nb\n", {},
       Effect::replaced, 0644},
      {"prefix not at the start", "xrime-jit-selected-a.tsv", "a\n", 0644, "a\nb\n", {},
       Effect::replaced, 0644},
  };

  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path folder = dir_ / ("case" + std::to_string(index++));
    fs::create_directories(folder);
    const fs::path target = folder / c.relative;
    const std::string name = target.filename().string();
    if (c.before) put(target.lexically_relative(dir_.path()).string(), *c.before, c.beforeMode);
    const FileState before = stateOf(target);
    Expected expected;
    if (c.expected) expected[name] = LibraryFile{*c.expected, false};

    const std::string error =
        appErrorOf([&] { LibraryInstallation::writeFiles({{target, c.after}}, expected); });

    EXPECT_EQ(error, c.changed ? changedMessage(name) : "");
    const FileState after = stateOf(target);
    switch (c.effect) {
      case Effect::untouched:
        ASSERT_TRUE(after.exists);
        EXPECT_EQ(after.content, *c.before);
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_TRUE(sameTime(after.modified, before.modified));
        EXPECT_TRUE(sameTime(after.changed, before.changed));
        break;
      case Effect::appended:
      case Effect::replaced:
        ASSERT_TRUE(after.exists);
        EXPECT_EQ(after.content, *c.after);
        if (c.effect == Effect::appended) {
          EXPECT_EQ(after.inode, before.inode);
        } else {
          EXPECT_NE(after.inode, before.inode);
        }
        break;
      case Effect::created:
        ASSERT_TRUE(after.exists);
        EXPECT_EQ(after.content, *c.after);
        break;
      case Effect::removed:
        EXPECT_FALSE(after.exists);
        break;
    }
    if (c.mode != 0) {
      EXPECT_EQ(after.mode, c.mode);
    }
    EXPECT_EQ(countFiles(folder), after.exists ? 1 : 0);
  }
}

TEST_F(LibraryFileWriterTest, MiddleFailureRestoresEverythingWritten) {
  const fs::path appended = put("a/rime-jit-selected-one.tsv", "1\n", 0600);
  const fs::path createdByAppend = dir_ / "b/rime-jit-selected-new.tsv";
  const fs::path created = dir_ / "c/new/created.txt";
  const fs::path replaced = put("d/kept.txt", "old", 0640);
  const fs::path removed = put("e/rime-jit-selected-gone.tsv", "g\n", 0600);
  const fs::path last = put("f/last.txt", "f0");
  const FileState appendedBefore = stateOf(appended);
  const Batch batch = {
      {appended, "1\n2\n"}, {createdByAppend, "n\n"}, {created, "new"},
      {replaced, "new"},    {removed, std::nullopt},  {last, "f1"},
  };
  const Expected expected = {{"rime-jit-selected-one.tsv", {"1\n", false}},
                             {"rime-jit-selected-gone.tsv", {"g\n", false}}};

  const std::string error = appErrorOf([&] {
    detail::writeFilesForTesting(batch, expected, [&](const fs::path& target) {
      if (target != last) return;
      // Everything before the last entry is written by now.
      EXPECT_EQ(test::readAll(appended), "1\n2\n");
      EXPECT_EQ(test::readAll(createdByAppend), "n\n");
      EXPECT_EQ(test::readAll(created), "new");
      EXPECT_EQ(test::readAll(replaced), "new");
      EXPECT_FALSE(fs::exists(removed));
      put("f/last.txt", "other");  // another process gets there first
    });
  });

  EXPECT_EQ(error, changedMessage("last.txt"));
  const FileState appendedAfter = stateOf(appended);
  EXPECT_EQ(appendedAfter.content, "1\n");
  EXPECT_EQ(appendedAfter.inode, appendedBefore.inode);  // cut back, not rewritten
  EXPECT_EQ(appendedAfter.mode, 0600u);
  EXPECT_FALSE(fs::exists(createdByAppend));
  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(stateOf(replaced).content, "old");
  EXPECT_EQ(stateOf(replaced).mode, 0640u);
  EXPECT_EQ(stateOf(removed).content, "g\n");
  EXPECT_EQ(stateOf(removed).mode, 0600u);  // the removed private file comes back private
  EXPECT_EQ(test::readAll(last), "other");
  EXPECT_EQ(countFiles(dir_.path()), 4);  // no temporary files left
}

TEST_F(LibraryFileWriterTest, RollbackLeavesAloneWhatOthersChangedSince) {
  const fs::path first = put("a/plain.txt", "a0");
  const fs::path overwritten = put("b/plain.txt", "b0");
  const fs::path grown = put("b/rime-jit-selected-s.tsv", "s\n", 0600);
  const fs::path last = put("c/last.txt", "c0");
  const Batch batch = {{first, "a1"}, {overwritten, "b1"}, {grown, "s\nt\n"}, {last, "c1"}};

  const std::string error = appErrorOf([&] {
    detail::writeFilesForTesting(
        batch, {{"rime-jit-selected-s.tsv", {"s\n", false}}}, [&](const fs::path& target) {
          if (target != last) return;
          put("b/plain.txt", "theirs");
          put("b/rime-jit-selected-s.tsv", "s\nt\nu\n", 0600);  // the engine added a line
          put("c/last.txt", "other");
        });
  });

  EXPECT_EQ(error, changedMessage("last.txt"));
  EXPECT_EQ(test::readAll(first), "a0");
  EXPECT_EQ(test::readAll(overwritten), "theirs");
  EXPECT_EQ(test::readAll(grown), "s\nt\nu\n");
  EXPECT_EQ(test::readAll(last), "other");
}

TEST_F(LibraryFileWriterTest, RollbackErrorStopsItAndReplacesTheFirst) {
  const fs::path first = put("a/plain.txt", "a0");
  const fs::path second = put("b/plain.txt", "b0");
  const fs::path last = put("c/last.txt", "c0");
  const Batch batch = {{first, "a1"}, {second, "b1"}, {last, "c1"}};

  const int error = systemErrorOf([&] {
    detail::writeFilesForTesting(batch, {}, [&](const fs::path& target) {
      if (target != last) return;
      fs::remove(second);
      fs::create_directory(second);  // reading it back now fails
      put("c/last.txt", "other");
    });
  });

  EXPECT_EQ(error, EISDIR);
  EXPECT_EQ(test::readAll(first), "a1");  // the walk stopped before it
  EXPECT_TRUE(fs::is_directory(second));
}

TEST_F(LibraryFileWriterTest, FailedAppendLeavesNoPartialTail) {
  struct Case {
    const char* label;
    Contents before;
  };
  const Case cases[] = {{"existing selection file", "s\n"}, {"new selection file", {}}};
  const std::string tail(4096, 'x');
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = "case" + std::to_string(index++);
    const fs::path earlier = put(folder + "/a/plain.txt", "a0");
    const fs::path selection = dir_ / folder / "b/rime-jit-selected-s.tsv";
    if (c.before) put(folder + "/b/rime-jit-selected-s.tsv", *c.before, 0600);
    const FileState before = stateOf(selection);
    const std::string start = c.before.value_or("");
    Expected expected;
    if (c.before) expected["rime-jit-selected-s.tsv"] = {*c.before, false};

    int error;
    {
      // Room for the earlier file and part of the tail only.
      FileSizeCap cap(100);
      error = systemErrorOf([&] {
        LibraryInstallation::writeFiles({{earlier, "a1"}, {selection, start + tail}}, expected);
      });
    }

    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(test::readAll(earlier), "a0");
    const FileState after = stateOf(selection);
    if (c.before) {
      EXPECT_EQ(after.content, *c.before);
      EXPECT_EQ(after.inode, before.inode);
    } else {
      EXPECT_FALSE(after.exists);
    }
  }
}

TEST_F(LibraryFileWriterTest, FailedPlainWriteRollsBackAndThrowsTheSystemError) {
  struct Case {
    const char* label;
    std::string relative;
    Contents before;
    rlim_t cap;  // 0: none
    int error;
  };
  const Case cases[] = {
      // Reading through the dangling link finds nothing; making the folder fails.
      {"parent is a dangling link", "b/link/sub/file.txt", {}, 0, EEXIST},
      {"write stops midway", "b/big.txt", "b0", 100, EFBIG},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = "case" + std::to_string(index++);
    const fs::path earlier = put(folder + "/a/plain.txt", "a0");
    fs::create_directories(dir_ / folder / "b");
    fs::create_symlink(dir_ / folder / "b/missing", dir_ / folder / "b/link");
    const fs::path target = dir_ / folder / c.relative;
    if (c.before) put(folder + "/" + c.relative, *c.before);

    int error;
    {
      std::optional<FileSizeCap> cap;
      if (c.cap != 0) cap.emplace(c.cap);
      error = systemErrorOf([&] {
        LibraryInstallation::writeFiles({{earlier, "a1"}, {target, std::string(4096, 'x')}}, {});
      });
    }

    EXPECT_EQ(error, c.error);
    EXPECT_EQ(test::readAll(earlier), "a0");
    EXPECT_EQ(stateOf(target).exists, c.before.has_value());
    if (c.before) {
      EXPECT_EQ(test::readAll(target), *c.before);
    }
    EXPECT_EQ(countFiles(dir_ / folder), c.before ? 2 : 1);  // no temporary file left
  }
}

TEST_F(LibraryFileWriterTest, AppendNeverWritesThroughALink) {
  const fs::path elsewhere = put("elsewhere.txt", "x\n");
  const fs::path link = dir_ / "rime-jit-selected-l.tsv";
  fs::create_symlink(elsewhere, link);

  const int error = systemErrorOf([&] {
    LibraryInstallation::writeFiles({{link, "x\ny\n"}},
                                    {{"rime-jit-selected-l.tsv", {"x\n", false}}});
  });

  EXPECT_EQ(error, ELOOP);
  EXPECT_EQ(test::readAll(elsewhere), "x\n");
}

TEST_F(LibraryFileWriterTest, StartReadFailureWritesNothing) {
  const fs::path first = put("a/plain.txt", "a0");
  const FileState before = stateOf(first);
  fs::create_directories(dir_ / "b/folder");

  const int error = systemErrorOf([&] {
    LibraryInstallation::writeFiles({{first, "a1"}, {dir_ / "b/folder", "x"}}, {});
  });

  EXPECT_EQ(error, EISDIR);
  EXPECT_EQ(stateOf(first).inode, before.inode);
  EXPECT_EQ(test::readAll(first), "a0");
}

TEST_F(LibraryFileWriterTest, EntriesRunInPathTextByteOrder) {
  // Component-wise path order would put "x/y/f" before "x-y/f".
  const Batch batch = {{dir_ / "x/y/f", "1"}, {dir_ / "x-y/f", "2"}, {dir_ / "x.y", "3"},
                       {dir_ / "X", "4"}};
  std::vector<fs::path> order;
  detail::writeFilesForTesting(batch, {}, [&](const fs::path& target) { order.push_back(target); });

  const std::vector<fs::path> want = {dir_ / "X", dir_ / "x-y/f", dir_ / "x.y", dir_ / "x/y/f"};
  EXPECT_EQ(order, want);
  EXPECT_EQ(test::readAll(dir_ / "x/y/f"), "1");
}

// The caller's read stands for the start: whatever changed since then fails
// the batch before any target is written.
TEST_F(LibraryFileWriterTest, TargetsMustStillHoldWhatTheCallerRead) {
  struct Case {
    const char* label;
    Contents onDisk;  // b.txt when the batch starts
    Contents read;    // what the caller read there
    bool changed;
  };
  const Case cases[] = {
      {"same bytes", "b0", "b0", false},
      {"both absent", std::nullopt, std::nullopt, false},
      {"edited since", "b1", "b0", true},
      {"created since", "b1", std::nullopt, true},
      {"removed since", std::nullopt, "b0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "t");
    // "a" runs before "b": a failure must not leave it written.
    const fs::path first = put("t/a.txt", "a0");
    const fs::path second = dir_ / "t/b.txt";
    if (c.onDisk) put("t/b.txt", *c.onDisk);
    const LibraryInstallation::ReadContents read = {{first, "a0"}, {second, c.read}};

    const std::string message = appErrorOf(
        [&] { LibraryInstallation::writeFiles({{first, "a1"}, {second, "b2"}}, {}, read); });

    if (c.changed) {
      EXPECT_EQ(message, changedMessage("b.txt"));
      // Its own type: callers that redo their work on such a change know
      // that nothing was written.
      EXPECT_THROW(LibraryInstallation::writeFiles({{first, "a1"}, {second, "b2"}}, {}, read),
                   FileChangedSinceRead);
      EXPECT_EQ(test::readAll(first), "a0");
      EXPECT_EQ(fs::exists(second), c.onDisk.has_value());
      if (c.onDisk) {
        EXPECT_EQ(test::readAll(second), *c.onDisk);
      }
    } else {
      EXPECT_EQ(message, "");
      EXPECT_EQ(test::readAll(first), "a1");
      EXPECT_EQ(test::readAll(second), "b2");
    }
  }
}

TEST_F(LibraryFileWriterTest, TargetsTheCallerDidNotReadAreCheckedFromTheStart) {
  const fs::path target = put("plain.txt", "now");
  LibraryInstallation::writeFiles({{target, "new"}}, {}, {{dir_ / "other.txt", "x"}});
  EXPECT_EQ(test::readAll(target), "new");
}

TEST_F(LibraryFileWriterTest, ReadFilesGivesAbsentForMissingAndThrowsOtherErrors) {
  const fs::path present = put("present.txt", "p");
  const fs::path missing = dir_ / "missing.txt";
  const fs::path throughFile = dir_ / "present.txt/inside";  // ENOTDIR, not a missing file

  const auto contents = LibraryInstallation::readFiles({present, missing});
  const std::vector<std::pair<fs::path, Contents>> want = {{missing, std::nullopt},
                                                           {present, "p"}};
  EXPECT_EQ(contents, want);
  EXPECT_EQ(systemErrorOf([&] { LibraryInstallation::readFiles({present, throughFile}); }),
            ENOTDIR);
  EXPECT_EQ(systemErrorOf([&] { LibraryInstallation::readFiles({dir_.path()}); }), EISDIR);
}

}  // namespace
}  // namespace vexo
