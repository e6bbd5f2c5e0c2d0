#include "support/File.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "support/UniqueFd.h"

namespace vexo::file {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

int errnoOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  return 0;
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}


// Sets the umask for one test and restores it.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

struct ReadCase {
  const char* name;
  // Builds the input inside the folder and returns the path to read.
  std::function<fs::path(const TempDir&)> make;
  std::size_t limit;
  std::optional<std::string> content;  // expected when no error
  int error;                           // expected errno, 0 for none
};

TEST(ReadFileTest, Table) {
  const std::string big(1 << 20, 'x');
  const ReadCase cases[] = {
      {"missing", [](const TempDir& d) { return d / "nope"; }, 10, std::nullopt, 0},
      {"missing folder", [](const TempDir& d) { return d / "no/such/file"; }, 10, std::nullopt, 0},
      {"folder", [](const TempDir& d) { return d.path(); }, 10, std::nullopt, EISDIR},
      {"empty", [](const TempDir& d) { return d.write("e", ""); }, 0, "", 0},
      {"exactly the limit", [](const TempDir& d) { return d.write("f", "12345"); }, 5, "12345", 0},
      {"one past the limit", [](const TempDir& d) { return d.write("f", "123456"); }, 5, std::nullopt,
       EFBIG},
      {"zero limit", [](const TempDir& d) { return d.write("f", "1"); }, 0, std::nullopt, EFBIG},
      {"binary bytes", [](const TempDir& d) { return d.write("f", std::string("a\0\xff", 3)); }, 3,
       std::string("a\0\xff", 3), 0},
      {"large file at its size", [&](const TempDir& d) { return d.write("big", big); }, big.size(),
       big, 0},
      {"huge limit", [](const TempDir& d) { return d.write("f", "abc"); }, SIZE_MAX, "abc", 0},
      {"through a file", [](const TempDir& d) { return d.write("f", "x") / "child"; }, 10,
       std::nullopt, ENOTDIR},
      {"symbolic link to a file",
       [](const TempDir& d) {
         fs::create_symlink(d.write("real", "linked"), d / "link");
         return d / "link";
       },
       10, "linked", 0},
      {"dangling link", [](const TempDir& d) {
         fs::create_symlink(d / "gone", d / "link");
         return d / "link";
       },
       10, std::nullopt, 0},
      {"device", [](const TempDir&) { return fs::path("/dev/null"); }, 10, std::nullopt, EINVAL},
      // Must fail at once rather than wait for a writer.
      {"fifo",
       [](const TempDir& d) {
         EXPECT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
         return d / "fifo";
       },
       10, std::nullopt, EINVAL},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = c.make(dir);
    if (c.error != 0) {
      EXPECT_EQ(errnoOf([&] { readFile(path, c.limit); }), c.error);
    } else {
      EXPECT_EQ(readFile(path, c.limit), c.content);
    }
  }
}

// procfs files report size 0 and then deliver more: the read loop, not the
// up-front size check, has to hold the limit.
TEST(ReadFileTest, FileLongerThanItsReportedSizeStillHonoursTheLimit) {
  EXPECT_EQ(errnoOf([] { readFile("/proc/self/status", 16); }), EFBIG);
  std::optional<std::string> status = readFile("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("Name:", 0), 0u);
}

TEST(ReadFileTest, UnreadableFileThrowsEacces) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  fs::path path = dir.write("secret", "x");
  fs::permissions(path, fs::perms::none);
  EXPECT_EQ(test::runUnprivileged([&] { return errnoOf([&] { readFile(path, 10); }); }), EACCES);
}

TEST(WriteFileAtomicallyTest, NewFileGetsDefaultModeLessUmask) {
  TempDir dir;
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    ScopedUmask umask(mask);
    fs::path path = dir / ("new" + std::to_string(mask));
    writeFileAtomically(path, "hello");
    EXPECT_EQ(test::readAll(path), "hello");
    EXPECT_EQ(modeOf(path), 0644 & ~mask);
  }
}

TEST(WriteFileAtomicallyTest, ReplacementKeepsModeOrTakesExplicitOne) {
  struct Case {
    mode_t before;
    std::optional<mode_t> requested;
    mode_t after;
  } cases[] = {
      {0600, std::nullopt, 0600},
      {0640, std::nullopt, 0640},
      {0755, std::nullopt, 0755},
      {0644, 0600, 0600},
      {0600, 0604, 0604},
  };
  ScopedUmask umask(022);
  for (const Case& c : cases) {
    TempDir dir;
    fs::path path = dir.write("f", "old contents, longer than the new");
    ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
    writeFileAtomically(path, "new", c.requested);
    EXPECT_EQ(test::readAll(path), "new");
    EXPECT_EQ(modeOf(path), c.after) << std::oct << c.before;
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f"});
  }
}

TEST(WriteFileAtomicallyTest, ExplicitModeOnNewFileIgnoresUmask) {
  ScopedUmask umask(077);
  TempDir dir;
  writeFileAtomically(dir / "f", "x", 0644);
  EXPECT_EQ(modeOf(dir / "f"), 0644u);
}

TEST(WriteFileAtomicallyTest, EmptyAndLargeContents) {
  TempDir dir;
  writeFileAtomically(dir / "empty", "");
  EXPECT_EQ(readFile(dir / "empty", 0), "");
  std::string large(3 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131);
  writeFileAtomically(dir / "large", large);
  EXPECT_EQ(readFile(dir / "large", large.size()), large);
}

// The link itself is replaced by a regular file (taking its target's mode);
// the file it pointed to is left alone.
TEST(WriteFileAtomicallyTest, ReplacesASymbolicLinkNotItsTarget) {
  TempDir dir;
  fs::path target = dir.write("target", "original");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  fs::create_symlink(target, dir / "link");
  writeFileAtomically(dir / "link", "replaced");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(test::readAll(dir / "link"), "replaced");
  EXPECT_EQ(modeOf(dir / "link"), 0600u);
  EXPECT_EQ(test::readAll(target), "original");
}

TEST(WriteFileAtomicallyTest, LongestNameStillWorks) {
  TempDir dir;
  fs::path path = dir / std::string(NAME_MAX, 'n');
  writeFileAtomically(path, "long");
  EXPECT_EQ(test::readAll(path), "long");
  EXPECT_EQ(namesIn(dir.path()).size(), 1u);
}

TEST(WriteFileAtomicallyTest, FailuresLeaveTargetAndFolderAsTheyWere) {
  struct Case {
    const char* name;
    std::function<fs::path(const TempDir&)> make;
    int error;
  } cases[] = {
      {"missing folder", [](const TempDir& d) { return d / "missing" / "f"; }, ENOENT},
      {"folder path through a file", [](const TempDir& d) { return d.write("file", "x") / "f"; },
       ENOTDIR},
      {"target is a folder",
       [](const TempDir& d) {
         fs::create_directory(d / "sub");
         d.write("sub/inside", "kept");
         return d / "sub";
       },
       EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = c.make(dir);
    std::vector<std::string> before = namesIn(dir.path());
    EXPECT_EQ(errnoOf([&] { writeFileAtomically(path, "data"); }), c.error);
    EXPECT_EQ(namesIn(dir.path()), before);
  }
}

TEST(WriteFileAtomicallyTest, ReadOnlyFolderFailsWithoutTouchingTarget) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  fs::path path = dir.write("ro/f", "old");
  fs::permissions(path, fs::perms::all);
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(test::runUnprivileged([&] { return errnoOf([&] { writeFileAtomically(path, "new"); }); }),
            EACCES);
  EXPECT_EQ(test::readAll(path), "old");
  EXPECT_EQ(namesIn(dir / "ro"), std::vector<std::string>{"f"});
}

// Readers never see a mix of two writes, and no temporary file survives.
TEST(WriteFileAtomicallyTest, ConcurrentWritersLeaveOneWholeVersion) {
  TempDir dir;
  fs::path path = dir / "shared";
  constexpr int kWriters = 4;
  std::vector<std::string> versions;
  for (int i = 0; i < kWriters; ++i) versions.push_back(std::string(64 << 10, static_cast<char>('a' + i)));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::optional<std::string> seen = readFile(path, 1 << 20);
      if (seen && seen->find_first_not_of((*seen)[0]) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) writeFileAtomically(path, versions[i]);
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  std::string final = test::readAll(path);
  EXPECT_NE(std::find(versions.begin(), versions.end(), final), versions.end());
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"shared"});
}

// The write goes into the folder the descriptor names, wherever that
// folder has gone and whatever now stands at its old path.
TEST(WriteFileAtomicallyAtTest, WritesIntoTheFolderOfTheDescriptor) {
  TempDir dir;
  fs::create_directory(dir / "a");
  dir.write("a/file", "old");
  UniqueFd folder(::open((dir / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  fs::rename(dir / "a", dir / "moved");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "a");

  writeFileAtomicallyAt(folder.get(), "file", "new");
  EXPECT_EQ(test::readAll(dir / "moved" / "file"), "new");
  EXPECT_TRUE(namesIn(dir / "elsewhere").empty());
  EXPECT_EQ(namesIn(dir / "moved"), std::vector<std::string>{"file"});
}

TEST(WriteFileAtomicallyAtTest, RefusesNamesThatAreNotOneComponent) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (const char* name : {"", ".", "..", "sub/file"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errnoOf([&] { writeFileAtomicallyAt(folder.get(), name, "x"); }), EINVAL);
  }
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"sub"});
  EXPECT_TRUE(namesIn(dir / "sub").empty());
}

TEST(FileLockTest, LockOnAnOpenedDescriptorExcludesPathLocks) {
  TempDir dir;
  auto openFolder = [&] {
    return UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  };
  {
    std::optional<FileLock> held = FileLock::tryLock(openFolder());
    ASSERT_TRUE(held);
    EXPECT_FALSE(FileLock::tryLock(dir.path()));
    EXPECT_FALSE(FileLock::tryLock(openFolder()));
  }
  std::optional<FileLock> byPath = FileLock::tryLock(dir.path());
  ASSERT_TRUE(byPath);
  EXPECT_FALSE(FileLock::tryLock(openFolder()));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

TEST(FileLockTest, GuardsExcludeEachOtherUntilDestroyed) {
  TempDir dir;
  for (fs::path path : {dir / "lockfile", dir.path()}) {
    SCOPED_TRACE(path);
    {
      std::optional<FileLock> first = FileLock::tryLock(path);
      ASSERT_TRUE(first);
      EXPECT_GE(first->fd(), 0);
      EXPECT_FALSE(FileLock::tryLock(path));
    }
    EXPECT_TRUE(FileLock::tryLock(path));
  }
}

TEST(FileLockTest, CreatesAMissingLockFilePrivately) {
  ScopedUmask umask(0);
  TempDir dir;
  std::optional<FileLock> lock = FileLock::tryLock(dir / "new.lock");
  ASSERT_TRUE(lock);
  EXPECT_EQ(modeOf(dir / "new.lock"), 0600u);
}

TEST(FileLockTest, FolderLockCreatesNothing) {
  TempDir dir;
  std::optional<FileLock> lock = FileLock::tryLock(dir.path());
  ASSERT_TRUE(lock);
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// Locking needs no write access, so a lock file someone else created
// read-only still works.
TEST(FileLockTest, ReadOnlyLockFileStillLocks) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::all);
  fs::path path = dir.write("lock", "");
  fs::permissions(path, fs::perms::owner_read | fs::perms::others_read);
  EXPECT_EQ(test::runUnprivileged([&] { return FileLock::tryLock(path) ? 0 : 1; }), 0);
}

// A lock file removed by its holder on the way out: nothing is left, and
// of the takers racing for it never two hold it at once, also those that
// opened the file just before it was removed.
TEST(FileLockTest, RemovableLockFileLeavesNothingAndNeverHasTwoHolders) {
  TempDir dir;
  const fs::path path = dir / "instance.lock";
  std::atomic<int> holders{0}, taken{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> takers;
  for (int t = 0; t < 6; ++t) {
    takers.emplace_back([&] {
      while (taken < 3000) {
        std::optional<FileLock> lock = FileLock::tryLockRemovable(path);
        if (!lock) {
          // Lets the holder run: on two cores six spinning takers kept it
          // off the processor for most of their time slices.
          std::this_thread::yield();
          continue;
        }
        if (++holders > 1) overlapped = true;
        ++taken;
        std::this_thread::yield();
        --holders;
        lock->removeLockedFile(path);
      }
    });
  }
  for (std::thread& taker : takers) taker.join();
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(namesIn(dir.path()).empty());

  // Only the file it locks: a file put in its place is left alone.
  std::optional<FileLock> held = FileLock::tryLockRemovable(path);
  ASSERT_TRUE(held);
  fs::rename(dir.write("other", "x"), path);
  held->removeLockedFile(path);
  EXPECT_TRUE(fs::exists(path));
}

TEST(FileLockTest, MissingFolderThrows) {
  TempDir dir;
  EXPECT_EQ(errnoOf([&] { FileLock::tryLock(dir / "missing" / "lock"); }), ENOENT);
  EXPECT_EQ(errnoOf([&] { FileLock::lock(dir / "missing" / "lock"); }), ENOENT);
}

TEST(FileLockTest, MovesCarryTheLock) {
  TempDir dir;
  fs::path a = dir / "a";
  fs::path b = dir / "b";
  std::optional<FileLock> first = FileLock::tryLock(a);
  ASSERT_TRUE(first);
  FileLock moved(std::move(*first));
  EXPECT_EQ(first->fd(), -1);
  first.reset();  // the moved-from guard releases nothing
  EXPECT_FALSE(FileLock::tryLock(a));

  std::optional<FileLock> other = FileLock::tryLock(b);
  ASSERT_TRUE(other);
  moved = std::move(*other);  // gives up the lock on a, takes over b
  EXPECT_TRUE(FileLock::tryLock(a));
  EXPECT_FALSE(FileLock::tryLock(b));
}

TEST(FileLockTest, LockWaitsForTheHolder) {
  TempDir dir;
  fs::path path = dir / "lock";
  std::optional<FileLock> held = FileLock::tryLock(path);
  ASSERT_TRUE(held);
  std::atomic<bool> acquired{false};
  std::promise<void> started;
  std::thread waiter([&] {
    started.set_value();
    FileLock lock = FileLock::lock(path);
    acquired = true;
  });
  started.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired);
  held.reset();
  waiter.join();  // returns only if lock() got the lock
  EXPECT_TRUE(acquired);
}

TEST(FileLockTest, ExcludesAnotherProcess) {
  TempDir dir;
  fs::path path = dir / "lock";
  std::optional<FileLock> held = FileLock::tryLock(path);
  ASSERT_TRUE(held);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit code 0: the other process could not take the lock.
    bool taken = static_cast<bool>(FileLock::tryLock(path));
    ::_exit(taken ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vexo::file
