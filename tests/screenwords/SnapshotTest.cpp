// The words file against real files in a temporary home, with a test clock
// and a main queue whose time the tests move.
#include "screenwords/Snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "kit/ManualMainQueue.h"
#include "kit/TempDir.h"
#include "platform/Locations.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/File.h"
#include "support/Uuid.h"
#include "kit/FileMode.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vexo {
namespace {

using Time = Snapshot::Time;
using Entries = std::vector<WordIndexEntry>;

const WordIndexEntry kScreenEntry{"pkmu", "屏幕"};
const WordIndexEntry kWorld{"uiji", "世界"};
const WordIndexEntry kHello{"nihk", "你好"};
const WordIndexEntry kLatin{"utf8", "UTF-8"};

// Unix time 1,700,000,000.25: a fraction, so whole seconds are cut off.
const Time kStart = Time(1'700'000'000s) + 250ms;

struct Header {
  long long expiry = 0;
  std::string version;
};

class SnapshotTest : public ::testing::Test {
 protected:
  fs::path folder() const { return locations::cachesFolder() / "Glanceword"; }
  fs::path words() const { return folder() / "words.tsv"; }

  // The time the queue has reached.
  Time now() const { return kStart + queue_.elapsed(); }
  Snapshot::Clock clock() const {
    return [this] { return now(); };
  }
  std::unique_ptr<Snapshot> make() { return std::make_unique<Snapshot>(folder(), queue_, clock()); }

  std::optional<std::string> text() const { return file::readFile(words(), 1 << 20); }
  // The header of the file, which must hold one.
  Header header() const {
    const std::string all = text().value_or("");
    Header parsed;
    const std::size_t tab = all.find('\t');
    const std::size_t end = all.find('\n');
    EXPECT_NE(tab, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    if (tab == std::string::npos || end == std::string::npos) return parsed;
    parsed.expiry = std::stoll(all.substr(0, tab));
    parsed.version = all.substr(tab + 1, end - tab - 1);
    return parsed;
  }
  // The file after its header line.
  std::string rows() const {
    const std::string all = text().value_or("");
    return all.substr(all.find('\n') + 1);
  }

  test::TempDir home_;
  test::ScopedEnv homeVariable_{"HOME", home_.path().string()};
  test::ScopedEnv cacheVariable_{"XDG_CACHE_HOME", std::nullopt};
  test::ManualMainQueue queue_;
  ScopedMainQueue installed_{queue_};
};

using test::modeOf;

TEST_F(SnapshotTest, FileBytes) {
  struct Step {
    Entries entries;
    std::chrono::milliseconds after;  // from the start
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string rows;
  };
  const Case cases[] = {
      {"empty state: the header alone", {{{}, 0ms}}, ""},
      {"words on screen, sorted by code",
       {{{kWorld, kScreenEntry, kLatin, kHello, kScreenEntry}, 0ms}},
       "nihk\t你好\t0\n"
       "pkmu\t屏幕\t0\n"
       "uiji\t世界\t0\n"
       "utf8\tUTF-8\t0\n"},
      {"a departed word follows the visible ones with the second it left",
       {{{kScreenEntry, kWorld, kHello}, 0ms}, {{kWorld}, 7'900ms}},
       "uiji\t世界\t0\n"
       "nihk\t你好\t1700000008\n"
       "pkmu\t屏幕\t1700000008\n"},
      {"a word that comes back is visible again and not departed",
       {{{kScreenEntry, kWorld}, 0ms}, {{kWorld}, 1'000ms}, {{kWorld, kScreenEntry}, 2'000ms}},
       "pkmu\t屏幕\t0\n"
       "uiji\t世界\t0\n"},
      {"the same code with two words gives two rows",
       {{{WordIndexEntry{"pkmu", "平幕"}, kScreenEntry}, 0ms}},
       "pkmu\t屏幕\t0\n"
       "pkmu\t平幕\t0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto snapshot = make();
    Time last = kStart;
    for (const Step& step : c.steps) {
      last = kStart + step.after;
      snapshot->update(step.entries, last);
    }
    const std::string all = text().value_or("");
    const long long expiry = std::chrono::floor<std::chrono::seconds>(last).time_since_epoch().count() + 12;
    const std::string version = header().version;
    EXPECT_EQ(all, std::to_string(expiry) + "\t" + version + "\n" + c.rows);
    EXPECT_EQ(version.size(), 36u);
    EXPECT_TRUE(isUuid(version)) << version;
    EXPECT_EQ(version.find_first_of("abcdef"), std::string::npos) << version;
    snapshot->clear();
  }
}

TEST_F(SnapshotTest, UnchangedWordsAreRewrittenEveryFourSecondsWithTheSameVersion) {
  auto snapshot = make();
  snapshot->update({kScreenEntry, kWorld}, kStart);
  const Header first = header();
  EXPECT_EQ(first.expiry, 1'700'000'012);

  // The same set in another order and with duplicates changes nothing
  // before four seconds have passed: not even the header's expiry.
  snapshot->update({kWorld, kScreenEntry, kWorld}, kStart + 3'999ms);
  snapshot->write(kStart + 3'999ms);
  EXPECT_EQ(header().expiry, first.expiry);
  EXPECT_EQ(header().version, first.version);

  // At four seconds the file gets a fresh header, the rows their version.
  snapshot->write(kStart + 4s);
  EXPECT_EQ(header().expiry, 1'700'000'016);
  EXPECT_EQ(header().version, first.version);
  snapshot->write(kStart + 5s);
  EXPECT_EQ(header().expiry, 1'700'000'016);

  // A change is written at once, whatever the time since the last write,
  // under a new version.
  snapshot->update({kScreenEntry}, kStart + 5'500ms);
  EXPECT_EQ(header().expiry, 1'700'000'017);
  EXPECT_NE(header().version, first.version);
  EXPECT_EQ(rows(), "pkmu\t屏幕\t0\nuiji\t世界\t1700000005\n");
}

TEST_F(SnapshotTest, DepartedWordsStayForThreeHundredSeconds) {
  auto snapshot = make();
  snapshot->update({kScreenEntry, kWorld, kHello}, kStart);
  snapshot->update({kHello}, kStart + 10s);          // both left at ...010.25
  snapshot->update({kHello, kWorld}, kStart + 20s);  // 世界 came back
  snapshot->update({kHello}, kStart + 30s);          // and left again at ...030.25
  EXPECT_EQ(rows(), "nihk\t你好\t0\npkmu\t屏幕\t1700000010\nuiji\t世界\t1700000030\n");

  // Still there a moment before 300 s: the rewrite keeps the rows.
  const std::string version = header().version;
  snapshot->write(kStart + 10s + 299'999ms);
  EXPECT_EQ(rows(), "nihk\t你好\t0\npkmu\t屏幕\t1700000010\nuiji\t世界\t1700000030\n");
  EXPECT_EQ(header().version, version);

  // At exactly 300 s the first departure goes, and the rows are new.
  snapshot->write(kStart + 310s);
  EXPECT_EQ(rows(), "nihk\t你好\t0\nuiji\t世界\t1700000030\n");
  EXPECT_NE(header().version, version);

  // A write long after both lifetimes drops the rest at once.
  snapshot->write(kStart + 1h);
  EXPECT_EQ(rows(), "nihk\t你好\t0\n");
}

TEST_F(SnapshotTest, EndWithoutKeepingDeletesTheFileAndKeepsTheDepartures) {
  auto snapshot = make();
  snapshot->update({kScreenEntry}, kStart);
  snapshot->end(kStart + 2s, false);
  EXPECT_FALSE(fs::exists(words()));
  EXPECT_TRUE(queue_.pendingDelays().empty());

  // The next capture session within 300 s still lists the word as departed.
  snapshot->update({kWorld}, kStart + 100s);
  EXPECT_EQ(rows(), "uiji\t世界\t0\npkmu\t屏幕\t1700000002\n");
  snapshot->end(kStart + 200s, false);
  // One starting later no longer does.
  snapshot->write(kStart + 2s + 300s);
  EXPECT_EQ(rows(), "uiji\t世界\t1700000200\n");
}

TEST_F(SnapshotTest, EndKeepingTheFileDeletesItWhenItsHeaderExpires) {
  auto snapshot = make();
  queue_.advance(3'000ms);
  snapshot->update({kScreenEntry}, now());  // written at ...003.25: expires at ...015
  const std::string written = *text();
  queue_.advance(2'000ms);
  snapshot->end(now(), true);
  // At the header's whole second: 15 - 5.25 = 9.75 s from now.
  EXPECT_EQ(queue_.pendingDelays(), std::vector<std::chrono::milliseconds>{9'750ms});
  // A second end while the deletion is pending schedules nothing more.
  snapshot->end(now(), true);
  EXPECT_EQ(queue_.pendingDelays().size(), 1u);
  EXPECT_EQ(text(), written);

  queue_.advance(9'749ms);
  EXPECT_EQ(text(), written);
  queue_.advance(1ms);
  EXPECT_FALSE(fs::exists(words()));

  // Everything visible became departed at the end.
  snapshot->write(now());
  EXPECT_EQ(rows(), "pkmu\t屏幕\t1700000005\n");
}

TEST_F(SnapshotTest, AWriteBeforeTheExpiryWithdrawsTheDeletion) {
  auto snapshot = make();
  snapshot->update({kScreenEntry}, now());
  snapshot->end(now(), true);
  ASSERT_EQ(queue_.pendingDelays().size(), 1u);
  queue_.advance(6s);
  snapshot->write(now());
  EXPECT_TRUE(queue_.pendingDelays().empty());
  EXPECT_EQ(header().expiry, 1'700'000'018);
  queue_.advance(1h);
  EXPECT_TRUE(fs::exists(words()));
}

TEST_F(SnapshotTest, EndKeepingWithoutAWrittenFileDeletesAndSchedulesNothing) {
  auto snapshot = make();
  snapshot->end(now(), true);
  EXPECT_TRUE(queue_.pendingDelays().empty());
  EXPECT_FALSE(fs::exists(words()));

  // Nor after the file was taken away by clear.
  snapshot->update({kScreenEntry}, now());
  snapshot->clear();
  snapshot->end(now(), true);
  EXPECT_TRUE(queue_.pendingDelays().empty());
}

TEST_F(SnapshotTest, ClearForgetsEveryWordAndCancelsTheDeletion) {
  auto snapshot = make();
  snapshot->update({kScreenEntry, kWorld}, now());
  snapshot->update({kWorld}, now() + 1s);
  snapshot->end(now() + 2s, true);
  ASSERT_EQ(queue_.pendingDelays().size(), 1u);
  const std::string version = header().version;
  snapshot->clear();
  EXPECT_FALSE(fs::exists(words()));
  EXPECT_TRUE(queue_.pendingDelays().empty());

  snapshot->write(now() + 3s);
  EXPECT_EQ(rows(), "");
  EXPECT_NE(header().version, version);
}

TEST_F(SnapshotTest, AFileLeftFromAnEarlierRunIsDeletedAtStart) {
  struct Case {
    const char* name;
    std::function<void()> leave;
  };
  const fs::path elsewhere = home_ / "elsewhere.tsv";
  const Case cases[] = {
      {"a file", [&] { home_.write(".cache/Glanceword/words.tsv", "1\tOLD\npkmu\t屏幕\t0\n"); }},
      {"a link: the link goes, not its target",
       [&] {
         home_.write("elsewhere.tsv", "kept");
         fs::create_symlink(elsewhere, words());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file::createPrivateFolders(folder());
    c.leave();
    auto snapshot = make();
    EXPECT_FALSE(fs::exists(fs::symlink_status(words())));
  }
  EXPECT_EQ(test::readAll(elsewhere), "kept");
}

TEST_F(SnapshotTest, AFailedWriteKeepsTheStateAndTheNextWriteRetries) {
  auto snapshot = make();
  // A folder in the file's place makes the replacement fail, also for root.
  fs::create_directories(words() / "in-the-way");
  EXPECT_THROW(snapshot->update({kScreenEntry}, now()), std::system_error);
  fs::remove_all(words());
  // Within four seconds, yet written: the failed write did not count.
  snapshot->write(now() + 1s);
  EXPECT_EQ(rows(), "pkmu\t屏幕\t0\n");
  // Nothing but the file is in the folder: the temporary file went too.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"words.tsv"});
}

TEST_F(SnapshotTest, TheDestroyedSnapshotsTimerNeverRuns) {
  auto snapshot = make();
  snapshot->update({kScreenEntry}, now());
  snapshot->end(now(), true);
  snapshot.reset();
  EXPECT_TRUE(queue_.pendingDelays().empty());
  queue_.advance(1h);
  EXPECT_TRUE(fs::exists(words()));
  // The next start removes it.
  snapshot = make();
  EXPECT_FALSE(fs::exists(words()));
}

TEST_F(SnapshotTest, FolderIsPrivateAndTheFileTooWhateverTheUmask) {
  const mode_t previous = ::umask(0);
  auto snapshot = make();
  snapshot->update({kScreenEntry}, now());
  ::umask(previous);
  EXPECT_EQ(modeOf(home_ / ".cache"), 0700u);
  EXPECT_EQ(modeOf(folder()), 0700u);
  EXPECT_EQ(modeOf(words()), 0600u);
  EXPECT_EQ(snapshot->url(), words());
}

// The deletion timer on the real main loop: the clock says the header
// expires in 50 ms.
TEST(SnapshotOnTheMainLoopTest, KeptFileGoesWhenTheLoopRunsTheTimer) {
  test::TempDir home;
  test::ScopedEnv homeVariable("HOME", home.path().string());
  test::ScopedEnv cacheVariable("XDG_CACHE_HOME", std::nullopt);
  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  const fs::path folder = locations::cachesFolder() / "Glanceword";
  Time clock = kStart;
  Snapshot snapshot(folder, queue, [&] { return clock; });
  snapshot.update({kScreenEntry}, kStart);
  clock = Time(1'700'000'012s) - 50ms;
  snapshot.end(clock, true);
  EXPECT_TRUE(fs::exists(folder / "words.tsv"));
  EXPECT_TRUE(loop.runUntil([&] { return !fs::exists(folder / "words.tsv"); }, 30s));
}

}  // namespace
}  // namespace vexo
