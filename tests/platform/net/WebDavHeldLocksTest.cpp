#include "platform/net/WebDavHeldLocks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kit/TempDir.h"

namespace vexo {
namespace {

using Entry = WebDavHeldLocks::Entry;

TEST(WebDavHeldLocks, OnlyLocksNoLockObjectOfThisProcessHoldsAreLeftovers) {
  test::TempDir temp;
  const WebDavHeldLocks held(temp / "state");
  const Entry mine{"http://127.0.0.1:1/dav/c/rime-learned-v1", "<opaquelocktoken:mine>"};
  const Entry failed{"http://127.0.0.1:1/dav/c/rime-wordTables-v1", "<opaquelocktoken:failed>"};
  const Entry elsewhere{"http://127.0.0.1:2/dav/c/rime-learned-v1", "<opaquelocktoken:other-server>"};
  held.add(mine);
  held.add(failed);
  held.add(elsewhere);
  // Held right now by this process: no leftovers, even though recorded.
  EXPECT_TRUE(held.leftovers("http://127.0.0.1:1/dav/").empty());
  struct stat info {};
  ASSERT_EQ(::stat(held.file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An UNLOCK that failed leaves the lock to the next run; a released one
  // is gone from the file.
  held.keep(failed);
  held.remove(mine);
  held.keep(elsewhere);
  EXPECT_EQ(held.leftovers("http://127.0.0.1:1/dav/"), std::vector<Entry>{failed});
  // Another process (the next run) sees every lock left in the file.
  std::string text = test::readAll(held.file());
  EXPECT_EQ(text, failed.url + "\t" + failed.token + "\n" + elsewhere.url + "\t" + elsewhere.token + "\n");

  // Damaged lines are skipped, not trusted.
  std::ofstream(held.file(), std::ios::app) << "no tab here\n\t<empty-url>\nhttp://x/\t\n";
  EXPECT_EQ(held.leftovers("http://127.0.0.1:2/"), std::vector<Entry>{elsewhere});
  held.remove(failed);
  held.remove(elsewhere);
  EXPECT_FALSE(std::filesystem::exists(held.file()));
}

// Saves on several threads record and release their locks in one file at
// once: nothing recorded is lost, nothing released comes back.
TEST(WebDavHeldLocks, ThreadsRecordingAndReleasingAtOnceKeepTheFileWhole) {
  test::TempDir temp;
  constexpr int kThreads = 6;
  constexpr int kRounds = 12;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const WebDavHeldLocks held(temp / "state");
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const Entry entry{"http://127.0.0.1:1/dav/c/record-" + std::to_string(t),
                          "<opaquelocktoken:" + std::to_string(t) + "-" + std::to_string(round) + ">"};
        held.add(entry);
        // The last lock of each thread is left unreleased.
        if (round + 1 < kRounds) {
          held.remove(entry);
        } else {
          held.keep(entry);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<Entry> left = WebDavHeldLocks(temp / "state").leftovers("http://127.0.0.1:1/");
  ASSERT_EQ(left.size(), static_cast<std::size_t>(kThreads));
  for (const Entry& entry : left) EXPECT_TRUE(entry.token.ends_with("-" + std::to_string(kRounds - 1) + ">"));
}

}  // namespace
}  // namespace vexo
