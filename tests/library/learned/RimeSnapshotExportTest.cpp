// The export waiter against real files and real inotify: scripted writers
// that rewrite snapshots the ways an exporter may (in place with a pause,
// by rename, badly), and librime's own exporter run as a child process.
#include "library/learned/RimeSnapshotExport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "kit/RimeToolFolder.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "library/learned/LearnedDictionary.h"
#include "library/learned/LearnedTestWords.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vexo {
namespace {

const std::string kDidNotFinish =
    "Rime did not finish exporting learned words. Try again after its sync completes.";
const std::string kCannotObserve = "Cannot observe Rime's learned-word export.";
const std::string kReturned = "returned";
using test::kNiHao;
using test::kShiJie;

// A snapshot of `name` with `count` words whose commits are all `commits`.
std::string snapshot(const std::string& name, int count, int commits = 1) {
  LearnedDictionary dictionary;
  dictionary.name = name;
  dictionary.tick = 100;
  for (int i = 0; i < count; ++i) {
    dictionary.words.push_back({"ci " + std::to_string(1000 + i), "word" + std::to_string(i),
                                commits, 0.5, 10});
  }
  return dictionary.snapshotData("host");
}

void writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What librime does: truncate the file in place and write it line by line.
void writeInPlace(const fs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  writeAllTo(fd, data);
  ::close(fd);
}

// The outcome of a wait as text: kReturned, the AppError's message, or
// "system error: " and the error's code.
std::string outcomeOf(const std::function<void()>& wait) {
  try {
    wait();
    return kReturned;
  } catch (const AppError& error) {
    return error.message();
  } catch (const std::system_error& error) {
    return "system error: " + std::make_error_code(static_cast<std::errc>(error.code().value())).message();
  }
}

std::string systemError(std::errc code) { return "system error: " + std::make_error_code(code).message(); }

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::string currentThreadName() {
  char name[16] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

class RimeSnapshotExportTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
  test::TempDir dir_;
  fs::path folder_ = dir_ / "sync/host";
  fs::path luna_ = folder_ / "luna_pinyin.userdb.txt";
  fs::path cangjie_ = folder_ / "cangjie5.userdb.txt";
};

TEST_F(RimeSnapshotExportTest, NothingToWaitForReturnsWithoutAsking) {
  int triggered = 0;
  RimeSnapshotExport::wait({}, 2s, [&] { ++triggered; });
  EXPECT_EQ(triggered, 0);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(RimeSnapshotExportTest, NewFileInAMissingFolderCounts) {
  const std::size_t descriptors = openDescriptors();
  int triggered = 0;
  std::string triggerThread;
  bool folderExistedForTrigger = false;
  RimeSnapshotExport::wait({{luna_, "luna_pinyin"}}, 10s, [&] {
    ++triggered;
    triggerThread = currentThreadName();
    folderExistedForTrigger = fs::is_directory(folder_);
    writeInPlace(luna_, snapshot("luna_pinyin", 3));
  });
  EXPECT_EQ(triggered, 1);
  EXPECT_TRUE(folderExistedForTrigger);
  EXPECT_EQ(triggerThread, "snapshot-export") << "the trigger runs on the waiter's queue";
  EXPECT_EQ(openDescriptors(), descriptors) << "the watch and the queue's descriptors are closed";
}

TEST_F(RimeSnapshotExportTest, RenameOverWithTheSameDateAndSizeCounts) {
  const std::string before = snapshot("luna_pinyin", 4, 1);
  const std::string after = snapshot("luna_pinyin", 4, 2);
  ASSERT_EQ(before.size(), after.size());
  dir_.write("sync/host/luna_pinyin.userdb.txt", before);
  struct stat original {};
  ASSERT_EQ(::stat(luna_.c_str(), &original), 0);

  RimeSnapshotExport::wait({{luna_, "luna_pinyin"}}, 10s, [&] {
    const fs::path temporary = folder_ / "luna_pinyin.userdb.txt.tmp";
    writeInPlace(temporary, after);
    const timespec times[2] = {original.st_atim, original.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, temporary.c_str(), times, 0), 0);
    ASSERT_EQ(::rename(temporary.c_str(), luna_.c_str()), 0);
  });

  struct stat replaced {};
  ASSERT_EQ(::stat(luna_.c_str(), &replaced), 0);
  EXPECT_EQ(test::readAll(luna_), after);
  // Only the inode tells the files apart.
  EXPECT_EQ(replaced.st_size, original.st_size);
  EXPECT_EQ(replaced.st_mtim.tv_sec, original.st_mtim.tv_sec);
  EXPECT_EQ(replaced.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
  EXPECT_NE(replaced.st_ino, original.st_ino);
}

// What librime does, with a pause longer than the settle delay after the
// first half (which ends at a line end, so on its own it reads as a smaller
// dictionary of the same name). `midway` runs at the start of the pause.
void rewriteWithPause(const fs::path& path, std::string_view whole,
                      const std::function<void()>& midway = [] {}) {
  const std::size_t cut = whole.find('\n', whole.size() / 2) + 1;
  ASSERT_NO_THROW(LearnedDictionary::fromSnapshot(whole.substr(0, cut), "luna_pinyin"));
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  writeAllTo(fd, whole.substr(0, cut));
  midway();
  std::this_thread::sleep_for(500ms);
  writeAllTo(fd, whole.substr(cut));
  ::close(fd);
}

TEST_F(RimeSnapshotExportTest, InPlaceRewriteCountsOnlyOnceItsWriterClosed) {
  dir_.write("sync/host/luna_pinyin.userdb.txt", snapshot("luna_pinyin", 2));
  const std::string whole = snapshot("luna_pinyin", 200);
  std::jthread writer;
  RimeSnapshotExport::wait({{luna_, "luna_pinyin"}}, 10s, [&] {
    writer = std::jthread([&] { rewriteWithPause(luna_, whole); });
  });
  // Had the wait taken the quiet first half, the rest would still be missing.
  EXPECT_EQ(test::readAll(luna_).size(), whole.size());
}

TEST_F(RimeSnapshotExportTest, ClosingAReplacedFileDoesNotVouchForItsSuccessor) {
  dir_.write("sync/host/luna_pinyin.userdb.txt", snapshot("luna_pinyin", 2));
  const std::string whole = snapshot("luna_pinyin", 200);
  std::jthread writer;
  RimeSnapshotExport::wait({{luna_, "luna_pinyin"}}, 10s, [&] {
    writer = std::jthread([&] {
      // Someone still holds the old file for writing when it is replaced.
      const int old = ::open(luna_.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(old, 0);
      writeInPlace(folder_ / "next.tmp", snapshot("luna_pinyin", 3));
      ASSERT_EQ(::rename((folder_ / "next.tmp").c_str(), luna_.c_str()), 0);
      // The new file is rewritten in place; mid-write the old one is closed.
      rewriteWithPause(luna_, whole, [&] { ::close(old); });
    });
  });
  EXPECT_EQ(test::readAll(luna_).size(), whole.size());
}

TEST_F(RimeSnapshotExportTest, WaitsForEveryFile) {
  dir_.write("sync/host/luna_pinyin.userdb.txt", snapshot("luna_pinyin", 2));
  dir_.write("sync/host/cangjie5.userdb.txt", snapshot("cangjie5", 2));
  const std::string newCangjie = snapshot("cangjie5", 5);
  std::jthread writer;
  RimeSnapshotExport::wait({{luna_, "luna_pinyin"}, {cangjie_, "cangjie5"}}, 10s, [&] {
    writer = std::jthread([&] {
      writeInPlace(luna_, snapshot("luna_pinyin", 5));
      // A settle check runs in this pause with only one file rewritten.
      std::this_thread::sleep_for(500ms);
      writeInPlace(cangjie_, newCangjie);
    });
  });
  EXPECT_EQ(test::readAll(cangjie_), newCangjie);
}

// Exports that never settle: each ends in the time-out.
TEST_F(RimeSnapshotExportTest, ExportsThatNeverSettleTimeOut) {
  const std::string stale = snapshot("luna_pinyin", 2);
  int stillOpen = -1;
  struct Case {
    const char* what;
    std::function<void()> trigger;
    std::size_t readLimit = RimeSnapshotExport::kDefaultReadLimit;
  };
  const Case cases[] = {
      {"never rewritten", [] {}},
      {"opened for writing and closed unchanged",
       [&] {
         const int fd = ::open(luna_.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ::close(fd);
       }},
      {"rewritten under another dictionary's name",
       [&] { writeInPlace(luna_, snapshot("cangjie5", 3)); }},
      {"rewritten with a malformed line",
       [&] { writeInPlace(luna_, snapshot("luna_pinyin", 3) + "ci\tonly one tab\n"); }},
      {"written whole but its writer has not closed it",
       [&] {
         stillOpen = ::open(luna_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_GE(stillOpen, 0);
         writeAllTo(stillOpen, snapshot("luna_pinyin", 3));
       }},
      {"a symbolic link to a good snapshot renamed onto the path",
       [&] {
         const fs::path good = dir_.write("elsewhere/luna_pinyin.userdb.txt", snapshot("luna_pinyin", 3));
         fs::create_symlink(good, folder_ / "link.tmp");
         fs::rename(folder_ / "link.tmp", luna_);
       }},
      // Past the read limit nothing is read: the stamp and the writer's
      // close still decide.
      {"larger than the read limit and never rewritten", [] {}, 64},
      {"larger than the read limit and still open for writing",
       [&] {
         stillOpen = ::open(luna_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_GE(stillOpen, 0);
         writeAllTo(stillOpen, snapshot("luna_pinyin", 3));
       },
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(luna_);
    dir_.write("sync/host/luna_pinyin.userdb.txt", stale);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomeOf([&] {
                RimeSnapshotExport::wait({{luna_, "luna_pinyin"}}, 1s, c.trigger, {}, c.readLimit);
              }),
              kDidNotFinish);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    if (stillOpen >= 0) ::close(std::exchange(stillOpen, -1));
  }
}

TEST_F(RimeSnapshotExportTest, SnapshotPastTheReadLimitSettlesOnceClosed) {
  // Its reader refuses it with a size message; the wait must not turn that
  // into a time-out.
  dir_.write("sync/host/luna_pinyin.userdb.txt", snapshot("luna_pinyin", 2));
  const std::string large = snapshot("luna_pinyin", 40);
  ASSERT_GT(large.size(), 1000u);
  for (const bool byRename : {false, true}) {
    SCOPED_TRACE(byRename ? "renamed onto its path" : "rewritten in place");
    EXPECT_EQ(outcomeOf([&] {
                RimeSnapshotExport::wait(
                    {{luna_, "luna_pinyin"}}, 30s,
                    [&] {
                      if (!byRename) return writeInPlace(luna_, large + "not even a snapshot\n");
                      writeInPlace(folder_ / "luna.tmp", large);
                      fs::rename(folder_ / "luna.tmp", luna_);
                    },
                    {}, 1000);
              }),
              kReturned);
  }
}

TEST_F(RimeSnapshotExportTest, FifoAtThePathDoesNotHoldUpTheTimeOut) {
  dir_.write("sync/host/luna_pinyin.userdb.txt", snapshot("luna_pinyin", 2));
  const fs::path fifo = folder_ / "fifo.tmp";
  std::future<std::string> outcome = std::async(std::launch::async, [&] {
    return outcomeOf([&] {
      RimeSnapshotExport::wait({{luna_, "luna_pinyin"}}, 1s, [&] {
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::rename(fifo.c_str(), luna_.c_str()), 0);
      });
    });
  });
  if (outcome.wait_for(30s) != std::future_status::ready) {
    // A reader stuck opening the FIFO lets go once a writer comes.
    const int fd = ::open(luna_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    ADD_FAILURE() << "the wait hung on the FIFO";
  }
  EXPECT_EQ(outcome.get(), kDidNotFinish);
}

TEST_F(RimeSnapshotExportTest, StopEndsTheWaitAtOnce) {
  dir_.write("sync/host/luna_pinyin.userdb.txt", snapshot("luna_pinyin", 2));
  const std::size_t descriptors = openDescriptors();
  std::stop_source stop;
  std::promise<void> asked;
  std::future<void> waited = std::async(std::launch::async, [&] {
    // Nothing is exported: only the stop ends this before the time-out.
    RimeSnapshotExport::wait({{luna_, "luna_pinyin"}}, 120s, [&] { asked.set_value(); },
                             stop.get_token());
  });
  asked.get_future().wait();
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(60s), std::future_status::ready) << "the stop did not end the wait";
  EXPECT_THROW(waited.get(), Cancelled);
  EXPECT_EQ(openDescriptors(), descriptors);

  // Stopped before it began: the input method is not asked, nothing is made.
  fs::remove_all(folder_);
  int triggered = 0;
  EXPECT_THROW(RimeSnapshotExport::wait({{luna_, "luna_pinyin"}}, 3600s, [&] { ++triggered; },
                                        stop.get_token()),
               Cancelled);
  EXPECT_EQ(triggered, 0);
  EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(RimeSnapshotExportTest, LostEventsCountAsChangesToEveryFile) {
  dir_.write("sync/host/luna_pinyin.userdb.txt", snapshot("luna_pinyin", 2));
  int limit = 0;
  ASSERT_TRUE(std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit);
  if (limit > 100000) GTEST_SKIP() << "inotify's queue holds " << limit << " events; too many to overflow";
  RimeSnapshotExport::wait({{luna_, "luna_pinyin"}}, 10s, [&] {
    // The queue handles no events while the trigger runs: fill the kernel's
    // queue with events of other files (alternating, so none merge), and the
    // snapshot's own close is lost with the overflow.
    const int a = ::open((folder_ / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int b = ::open((folder_ / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int i = 0; i <= limit; ++i) ASSERT_EQ(::write(i % 2 ? a : b, "x", 1), 1);
    ::close(a);
    ::close(b);
    writeInPlace(luna_, snapshot("luna_pinyin", 3));
  });
  EXPECT_EQ(test::readAll(luna_), snapshot("luna_pinyin", 3));
}

TEST_F(RimeSnapshotExportTest, NothingHappensAfterTheEnd) {
  const std::size_t descriptors = openDescriptors();
  int triggered = 0;
  // The time-out is due before any settle check can be: the file is good,
  // but the wait has ended by the time it would be read.
  EXPECT_EQ(outcomeOf([&] {
              RimeSnapshotExport::wait({{luna_, "luna_pinyin"}}, 50ms, [&] {
                ++triggered;
                writeInPlace(luna_, snapshot("luna_pinyin", 3));
              });
            }),
            kDidNotFinish);
  EXPECT_EQ(triggered, 1);
  EXPECT_EQ(openDescriptors(), descriptors) << "nothing is left watching";
}

TEST_F(RimeSnapshotExportTest, FolderThatCannotBeCreatedIsAFileSystemError) {
  dir_.write("file", "x");
  int triggered = 0;
  EXPECT_EQ(outcomeOf([&] {
              RimeSnapshotExport::wait({{dir_ / "file/host/luna_pinyin.userdb.txt", "luna_pinyin"}}, 2s,
                                       [&] { ++triggered; });
            }),
            systemError(std::errc::not_a_directory));
  EXPECT_EQ(triggered, 0);
}

TEST_F(RimeSnapshotExportTest, FoldersWeMayNotUse) {
  // The unprivileged child must reach the folders.
  fs::permissions(dir_.path(), fs::perms::all);
  fs::create_directories(folder_);
  fs::permissions(dir_ / "sync", fs::perms::all);
  // Exit codes of the child: 0 returned, 1 cannot observe, 2 access denied,
  // 3 anything else; 10 more when the trigger ran.
  const auto outcomeFor = [&](const fs::path& file) {
    return test::runUnprivileged([&] {
      bool triggered = false;
      const std::string outcome = outcomeOf(
          [&] { RimeSnapshotExport::wait({{file, "luna_pinyin"}}, 1s, [&] { triggered = true; }); });
      const int code = outcome == kReturned                                   ? 0
                       : outcome == kCannotObserve                            ? 1
                       : outcome == systemError(std::errc::permission_denied) ? 2
                                                                              : 3;
      return code + (triggered ? 10 : 0);
    });
  };

  fs::permissions(folder_, fs::perms::none);
  EXPECT_EQ(outcomeFor(luna_), 1) << "a folder that cannot be read cannot be watched";

  fs::permissions(folder_, fs::perms::owner_all);
  fs::permissions(dir_ / "sync", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(outcomeFor(dir_ / "sync/other/luna_pinyin.userdb.txt"), 2)
      << "a folder that cannot be created";
}

// librime's own exporter, rime_dict_manager -s, started by the trigger and
// left to run while the waiter watches.
TEST(RimeSnapshotExportRealExporterTest, ReturnsOnceLibrimeHasWrittenItsSnapshot) {
  test::EnglishInterface english;
  test::RimeToolFolder rime;
  const std::string failure = rime.deploy();
  ASSERT_EQ(failure, "");
  const fs::path snapshotPath = rime.sync() / rime.installationId() / "luna_pinyin.userdb.txt";
  const auto learn = [&](const std::string& words) {
    const fs::path list = rime.dir().write("words.txt", words);
    ASSERT_EQ(rime.run({"/usr/bin/rime_dict_manager", "-i", "luna_pinyin", list.string()}), 0) << rime.log();
  };
  const auto exportAndWait = [&] {
    pid_t exporter = -1;
    RimeSnapshotExport::wait({{snapshotPath, "luna_pinyin"}}, 60s, [&] {
      exporter = rime.start({"/usr/bin/rime_dict_manager", "-s"});
    });
    // Read before the exporter is reaped: the wait alone vouches for it.
    const LearnedDictionary exported = LearnedDictionary::fromSnapshot(test::readAll(snapshotPath), "luna_pinyin");
    EXPECT_EQ(test::RimeToolFolder::finish(exporter), 0) << rime.log();
    std::map<std::string, std::int64_t> commits;
    for (const LearnedWord& word : exported.words) commits[word.text] = word.commits;
    return commits;
  };

  // The first export creates the snapshot.
  learn(kShiJie + "\tshi jie\t3\n");
  EXPECT_EQ(exportAndWait(), (std::map<std::string, std::int64_t>{{kShiJie, 3}}));

  // The second rewrites it in place, now with a word learned since.
  learn(kNiHao + "\tni hao\t2\n");
  EXPECT_EQ(exportAndWait(), (std::map<std::string, std::int64_t>{{kShiJie, 3}, {kNiHao, 2}}));
}

}  // namespace
}  // namespace vexo
