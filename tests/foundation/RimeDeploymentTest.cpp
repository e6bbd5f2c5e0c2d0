// Telling a deployment under way from the user folder, as librime leaves it.
#include "foundation/RimeDeployment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "kit/TempDir.h"

namespace vexo {
namespace {

// Sets a file's modification time to `seconds` since the epoch, without
// following a link (librime links prebuilt tables into "build").
void setTime(const std::filesystem::path& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(RimeDeploymentTest, UnderWayWhileCompiledFilesAreNewerThanTheLastBuildAndRecent) {
  const std::time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    std::vector<std::time_t> written;    // the compiled files' times
    std::optional<std::string> record;   // user.yaml's text
    bool underWay;
  };
  const auto record = [](std::time_t at) {
    return "var:\n  last_build_time: " + std::to_string(at) + "\n";
  };
  const Case cases[] = {
      {"never deployed", {}, std::nullopt, false},
      {"first deployment, writing", {now - 1}, std::nullopt, true},
      {"finished: the record covers every file", {now - 3, now - 1}, record(now - 1), false},
      {"a redeployment has begun", {now - 100, now - 1}, record(now - 50), true},
      {"stopped writing long ago, never finished", {now - 60}, record(now - 100), false},
      {"quiet for less than the limit", {now - RimeDeployment::kQuietLimit.count() + 3}, record(now - 100),
       true},
      {"record without a time", {now - 1}, std::string("var:\n  other: 1\n"), true},
      {"record that does not parse", {now - 1}, std::string("var: [\n"), true},
  };
  for (const Case& c : cases) {
    test::TempDir folder;
    std::filesystem::create_directories(folder / "build");
    for (std::size_t i = 0; i < c.written.size(); ++i) {
      const auto file = folder.write("build/file" + std::to_string(i) + ".yaml", "x: 1\n");
      setTime(file, c.written[i]);
    }
    if (c.record) folder.write("user.yaml", *c.record);
    EXPECT_EQ(RimeDeployment::underWay(folder.path()), c.underWay) << c.name;
    // A wait with nothing under way ends at once, whatever its bound.
    if (!c.underWay) {
      EXPECT_TRUE(RimeDeployment::waitUntilDone(folder.path(), std::chrono::hours(1))) << c.name;
    }
  }
}

}  // namespace
}  // namespace vexo
