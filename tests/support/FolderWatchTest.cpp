// A folder watched through real inotify on a real loop: what wakes the
// handler and what does not.
#include "support/FolderWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <system_error>

#include "kit/TempDir.h"
#include "support/EventLoop.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vexo {
namespace {

// How long a test waits to see that nothing comes.
constexpr std::chrono::milliseconds kQuiet = 200ms;

void put(const fs::path& path, const char* content) { std::ofstream(path, std::ios::binary) << content; }

TEST(FolderWatchTest, EntriesComingAndGoingWakeTheHandlerRewritesDoNot) {
  const test::TempDir dir;
  put(dir / "kept", "a");
  put(dir / "gone", "a");
  EventLoop loop;
  int calls = 0;
  FolderWatch watch(dir.path(), loop, [&] { ++calls; });

  struct Case {
    const char* name;
    std::function<void()> change;
    bool wakes;
  };
  const Case cases[] = {
      {"a file rewritten in place", [&] { put(dir / "kept", "bb"); }, false},
      {"a file created", [&] { put(dir / "new", "a"); }, true},
      {"a file renamed into place", [&] {
         put(dir.path().parent_path() / (dir.path().filename().string() + ".outside"), "a");
         fs::rename(dir.path().parent_path() / (dir.path().filename().string() + ".outside"), dir / "moved");
       }, true},
      {"a file renamed over another", [&] {
         put(dir / "temporary", "a");
         loop.runUntil([&] { return calls > 0; }, 20s);
         calls = 0;
         fs::rename(dir / "temporary", dir / "kept");
       }, true},
      {"a file removed", [&] { fs::remove(dir / "gone"); }, true},
      {"a file inside a subfolder", [&] {
         fs::create_directory(dir / "sub");
         loop.runUntil([&] { return calls > 0; }, 20s);
         calls = 0;
         put(dir / "sub" / "deep", "a");
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    c.change();
    if (c.wakes) {
      EXPECT_TRUE(loop.runUntil([&] { return calls > 0; }, 20s));
    } else {
      loop.runUntil([] { return false; }, kQuiet);
      EXPECT_EQ(calls, 0);
    }
  }
}

TEST(FolderWatchTest, TheHandlerMayEndItsOwnWatch) {
  const test::TempDir dir;
  EventLoop loop;
  std::unique_ptr<FolderWatch> watch;
  int calls = 0;
  watch = std::make_unique<FolderWatch>(dir.path(), loop, [&] {
    ++calls;
    watch.reset();
  });
  put(dir / "one", "a");
  ASSERT_TRUE(loop.runUntil([&] { return calls > 0; }, 20s));
  put(dir / "two", "a");
  loop.runUntil([] { return false; }, kQuiet);
  EXPECT_EQ(calls, 1);
}

TEST(FolderWatchTest, OnlyARealFolderCanBeWatched) {
  const test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  put(dir / "file", "a");
  EventLoop loop;
  for (const char* name : {"link", "file", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(FolderWatch(dir / name, loop, [] {}), std::system_error);
  }
}

}  // namespace
}  // namespace vexo
