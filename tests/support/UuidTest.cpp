#include "support/Uuid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vexo {
namespace {

TEST(UuidTest, MadeUuidsAreUpperCaseVersion4) {
  for (int i = 0; i < 1000; ++i) {
    std::string uuid = makeUuid();
    ASSERT_TRUE(isUuid(uuid)) << uuid;
    for (char c : uuid) ASSERT_FALSE(std::islower(static_cast<unsigned char>(c))) << uuid;
    EXPECT_EQ(uuid[14], '4') << uuid;
    EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
  }
}

TEST(UuidTest, MadeUuidsDoNotRepeatAcrossThreads) {
  std::mutex mutex;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < 5000; ++i) mine.push_back(makeUuid());
      std::lock_guard lock(mutex);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 20000u);
}

TEST(UuidTest, IsUuidAcceptsOnlyTheCanonicalForm) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
      {"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"", false},
      {"E621E1F8C36C495A93FC0C247A3E6E5F", false},
      {"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", false},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5F ", false},
      {"E621E1F8-C36C-495A-93FC0-C247A3E6E5F", false},
      {"G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
      {"E621E1F8-C36C-495A-93FC-0C247A3E6E5\xC3", false},
      {"../../../../etc/passwd/../../../../../", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isUuid(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace vexo
