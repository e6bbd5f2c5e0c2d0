#include "platform/UserDefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <nlohmann/json.hpp>

#include "kit/TempDir.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;
using StringMap = std::map<std::string, std::string>;

// What each getter answers for one stored value.
struct TypeCase {
  const char* name;
  std::optional<json> stored;  // nullopt: key absent
  std::optional<bool> boolValue;
  std::optional<std::int64_t> integer;
  std::optional<double> doubleValue;
  std::optional<std::string> string;
  std::optional<StringMap> stringMap;
};

const TypeCase kTypeCases[] = {
    {"absent", std::nullopt, {}, {}, {}, {}, {}},
    {"true", json(true), true, {}, {}, {}, {}},
    {"false", json(false), false, {}, {}, {}, {}},
    {"positive_integer", json(42), {}, 42, 42.0, {}, {}},
    {"negative_integer", json(-7), {}, -7, -7.0, {}, {}},
    {"zero", json(0), {}, 0, 0.0, {}, {}},
    {"int64_max", json(INT64_MAX), {}, INT64_MAX, static_cast<double>(INT64_MAX), {}, {}},
    {"too_big_for_int64", json(UINT64_MAX), {}, {}, static_cast<double>(UINT64_MAX), {}, {}},
    {"real", json(2.5), {}, {}, 2.5, {}, {}},
    {"whole_real", json(2.0), {}, {}, 2.0, {}, {}},
    {"string", json("text"), {}, {}, {}, "text", {}},
    {"numeric_string", json("12"), {}, {}, {}, "12", {}},
    {"bool_string", json("true"), {}, {}, {}, "true", {}},
    {"empty_string", json(""), {}, {}, {}, "", {}},
    {"object", json{{"a", "x"}, {"b", "y"}}, {}, {}, {}, {}, StringMap{{"a", "x"}, {"b", "y"}}},
    {"empty_object", json::object(), {}, {}, {}, {}, StringMap{}},
    {"mixed_object", json{{"a", "x"}, {"b", 1}}, {}, {}, {}, {}, {}},
    {"array", json::array({"a", "b"}), {}, {}, {}, {}, {}},
};

struct StoreKind {
  const char* name;
  std::shared_ptr<UserDefaults> (*make)(const TempDir& dir);
};

const StoreKind kStoreKinds[] = {
    {"memory", [](const TempDir&) { return makeMemoryUserDefaults(); }},
    {"file", [](const TempDir& dir) { return makeFileUserDefaults(dir / "cfg/defaults.json"); }},
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const StoreKind& c, std::ostream* os) { *os << c.name; }

class UserDefaultsStore : public testing::TestWithParam<StoreKind> {
 protected:
  std::shared_ptr<UserDefaults> make() const { return GetParam().make(dir_); }
  TempDir dir_;
};

void expectGetters(const UserDefaults& defaults, const TypeCase& c) {
  SCOPED_TRACE(c.name);
  EXPECT_EQ(defaults.contains("k"), c.stored.has_value());
  EXPECT_EQ(defaults.value("k"), c.stored);
  EXPECT_EQ(defaults.boolValue("k"), c.boolValue);
  EXPECT_EQ(defaults.integer("k"), c.integer);
  EXPECT_EQ(defaults.doubleValue("k"), c.doubleValue);
  EXPECT_EQ(defaults.string("k"), c.string);
  EXPECT_EQ(defaults.stringMap("k"), c.stringMap);
}

TEST_P(UserDefaultsStore, GettersAnswerOnlyForTheirType) {
  for (const TypeCase& c : kTypeCases) {
    auto defaults = make();
    defaults->remove("k");
    if (c.stored) defaults->setValue("k", *c.stored);
    expectGetters(*defaults, c);
    if (GetParam().name == std::string("file")) {
      // A fresh instance reads back the same types from the file.
      expectGetters(*make(), c);
    }
  }
}

TEST_P(UserDefaultsStore, TypedSettersStoreTheirType) {
  auto defaults = make();
  defaults->setBool("b", true);
  defaults->setInteger("i", -3);
  defaults->setDouble("d", 4.0);
  defaults->setString("s", "é");
  defaults->setStringMap("m", {{"k", "v"}});
  EXPECT_EQ(defaults->boolValue("b"), true);
  EXPECT_EQ(defaults->integer("i"), -3);
  EXPECT_EQ(defaults->integer("d"), std::nullopt);
  EXPECT_EQ(defaults->doubleValue("d"), 4.0);
  EXPECT_EQ(defaults->string("s"), "é");
  EXPECT_EQ(defaults->stringMap("m"), (StringMap{{"k", "v"}}));
  // Replacing a value with one of another type changes what reads it.
  defaults->setInteger("d", 4);
  EXPECT_EQ(defaults->integer("d"), 4);
}

TEST_P(UserDefaultsStore, RemoveAndNullForgetTheKey) {
  auto defaults = make();
  defaults->setString("a", "x");
  defaults->setString("b", "y");
  defaults->remove("a");
  defaults->setValue("b", nullptr);
  EXPECT_FALSE(defaults->contains("a"));
  EXPECT_EQ(defaults->value("b"), std::nullopt);
  EXPECT_NO_THROW(defaults->remove("never-set"));
}

TEST_P(UserDefaultsStore, ObserversSeeEachChangeUntilHandleDies) {
  auto defaults = make();
  std::vector<std::string> seen;
  auto handle = defaults->observe([&](const std::string& key) {
    // Runs after the change, outside the lock: reading back works.
    EXPECT_TRUE(defaults->value(key) || key == "gone");
    seen.push_back(key);
  });
  ASSERT_TRUE(handle);
  defaults->setInteger("a", 1);
  defaults->setInteger("a", 1);   // same value: no change
  defaults->setDouble("a", 1.0);  // another type: a change
  defaults->setString("b", "x");
  defaults->setString("gone", "x");
  defaults->remove("gone");
  defaults->remove("gone");  // already absent: no change
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "b", "gone", "gone"}));
  handle.reset();
  defaults->setInteger("a", 2);
  EXPECT_EQ(seen.size(), 5u);
}

TEST_P(UserDefaultsStore, ObserverMayWriteAndUnsubscribeItself) {
  auto defaults = make();
  int calls = 0;
  Subscription handle;
  handle = defaults->observe([&](const std::string& key) {
    ++calls;
    if (key == "trigger") {
      defaults->setString("echo", "from observer");  // nested change
      handle.reset();                                // unsubscribe from inside
    }
  });
  defaults->setString("trigger", "x");
  EXPECT_EQ(defaults->string("echo"), "from observer");
  EXPECT_EQ(calls, 2);  // the trigger and the nested change
  defaults->setString("trigger", "y");
  EXPECT_EQ(calls, 2);
}

TEST_P(UserDefaultsStore, HandleMayOutliveStore) {
  auto defaults = make();
  auto handle = defaults->observe([](const std::string&) {});
  defaults.reset();
  EXPECT_NO_THROW(handle.reset());
}

// Once the handle's destruction returns, the observer has finished: an
// observer capturing its owner cannot run after the owner is gone.
TEST_P(UserDefaultsStore, DroppingHandleWaitsForRunningObserver) {
  auto defaults = make();
  std::promise<void> entered;
  std::atomic<bool> finished{false};
  auto handle = defaults->observe([&](const std::string&) {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread writer([&] { defaults->setString("k", "v"); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  handle.reset();
  EXPECT_TRUE(finished);
  writer.join();
}

TEST_P(UserDefaultsStore, ConcurrentWritersLoseNothing) {
  auto defaults = make();
  std::atomic<int> notifications{0};
  auto handle = defaults->observe([&](const std::string&) { ++notifications; });
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kWrites; ++i) {
        defaults->setInteger("key" + std::to_string(t), i);
        defaults->value("key" + std::to_string((t + 1) % kThreads));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(notifications, kThreads * kWrites);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(defaults->integer("key" + std::to_string(t)), kWrites);
}

INSTANTIATE_TEST_SUITE_P(Stores, UserDefaultsStore, testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return std::string(info.param.name); });

class FileUserDefaultsTest : public testing::Test {
 protected:
  fs::path file() const { return dir_ / "cfg/sub/defaults.json"; }
  TempDir dir_;
};

mode_t settingsFileMode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST_F(FileUserDefaultsTest, PersistsAcrossInstances) {
  auto first = makeFileUserDefaults(file());
  EXPECT_FALSE(fs::exists(file()));  // nothing written before a change
  first->setString("名前", "値 \"quoted\"");
  first->setStringMap("map", {{"a", "b"}});
  first->setString("gone", "x");
  first->remove("gone");
  auto second = makeFileUserDefaults(file());
  EXPECT_EQ(second->string("名前"), "値 \"quoted\"");
  EXPECT_EQ(second->stringMap("map"), (StringMap{{"a", "b"}}));
  EXPECT_FALSE(second->contains("gone"));
  EXPECT_EQ(json::parse(test::readAll(file())),
            (json{{"名前", "値 \"quoted\""}, {"map", {{"a", "b"}}}}));
}

TEST_F(FileUserDefaultsTest, WritesPrivateFileAtomically) {
  auto defaults = makeFileUserDefaults(file());
  for (int i = 0; i < 5; ++i) defaults->setInteger("n", i);
  EXPECT_EQ(settingsFileMode(file()), 0600u);
  EXPECT_EQ(settingsFileMode(file().parent_path()), 0700u);
  EXPECT_EQ(settingsFileMode(file().parent_path().parent_path()), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"defaults.json"}));  // no temporary left
}

TEST_F(FileUserDefaultsTest, KeepsModeOfExistingFolder) {
  fs::create_directories(file().parent_path());
  fs::permissions(file().parent_path(), fs::perms(0755));
  makeFileUserDefaults(file())->setBool("b", true);
  EXPECT_EQ(settingsFileMode(file().parent_path()), 0755u);
  EXPECT_EQ(settingsFileMode(file()), 0600u);
}

TEST_F(FileUserDefaultsTest, UnusableFileIsKeptAsideAndStoreStartsEmpty) {
  std::string tooDeep(100, '[');
  tooDeep = "{\"a\": " + tooDeep + std::string(100, ']') + "}";
  const std::string cases[] = {
      "{\"a\": ",           // truncated
      "[1, 2]",             // not an object
      "\"text\"",           // not an object
      "",                   // empty
      "{\"a\": \"\xFF\"}",  // invalid UTF-8
      tooDeep,              // nesting no setting needs
  };
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.substr(0, 20));
    fs::remove(fs::path(file().string() + ".corrupt"));
    dir_.write("cfg/sub/defaults.json", content);
    auto defaults = makeFileUserDefaults(file());
    EXPECT_FALSE(defaults->contains("a"));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(test::readAll(file().string() + ".corrupt"), content);
    defaults->setString("a", "fresh");
    EXPECT_EQ(makeFileUserDefaults(file())->string("a"), "fresh");
  }
}

TEST_F(FileUserDefaultsTest, OversizedFileIsKeptAside) {
  dir_.write("cfg/sub/defaults.json", "{}");
  fs::resize_file(file(), (16u << 20) + 1);  // sparse: cheap to make
  auto defaults = makeFileUserDefaults(file());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(fs::exists(file().string() + ".corrupt"));
  defaults->setBool("ok", true);
  EXPECT_EQ(makeFileUserDefaults(file())->boolValue("ok"), true);
}

TEST_F(FileUserDefaultsTest, NullMembersReadAsAbsent) {
  dir_.write("cfg/sub/defaults.json", R"({"a": null, "b": 1})");
  auto defaults = makeFileUserDefaults(file());
  EXPECT_FALSE(defaults->contains("a"));
  EXPECT_EQ(defaults->integer("b"), 1);
}

TEST_F(FileUserDefaultsTest, FailedSaveThrowsAndChangesNothing) {
  // A folder where the file should be: readable as "nothing", never
  // replaceable.
  fs::create_directories(file());
  auto defaults = makeFileUserDefaults(file());
  int calls = 0;
  auto handle = defaults->observe([&](const std::string&) { ++calls; });
  EXPECT_THROW(defaults->setString("a", "x"), std::system_error);
  EXPECT_FALSE(defaults->contains("a"));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(FileUserDefaultsTest, InvalidUtf8StillSaves) {
  auto defaults = makeFileUserDefaults(file());
  EXPECT_NO_THROW(defaults->setString("bad", "a\xFFz"));
  defaults->setString("good", "ok");
  auto reread = makeFileUserDefaults(file());
  EXPECT_EQ(reread->string("good"), "ok");
  EXPECT_TRUE(reread->string("bad").has_value());
}

class StandardDefaultsTest : public testing::Test {
 protected:
  void TearDown() override { UserDefaults::setStandard(nullptr); }
  TempDir dir_;
};

TEST_F(StandardDefaultsTest, LivesInConfigHomeAndCanBeReplaced) {
  ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "config").string());
  UserDefaults::setStandard(nullptr);
  auto standard = UserDefaults::standard();
  ASSERT_NE(standard, nullptr);
  EXPECT_EQ(UserDefaults::standard(), standard);
  standard->setString("k", "v");
  EXPECT_TRUE(fs::exists(dir_ / "config/vexo-companion/defaults.json"));

  auto memory = makeMemoryUserDefaults();
  UserDefaults::setStandard(memory);
  EXPECT_EQ(UserDefaults::standard(), memory);
  EXPECT_FALSE(memory->contains("k"));

  // Reset: a new file store, created where the variable now points.
  ScopedEnv moved("XDG_CONFIG_HOME", (dir_ / "elsewhere").string());
  UserDefaults::setStandard(nullptr);
  auto again = UserDefaults::standard();
  EXPECT_NE(again, standard);
  EXPECT_FALSE(again->contains("k"));
  again->setString("k", "w");
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere/vexo-companion/defaults.json"));
}

TEST_F(StandardDefaultsTest, CreatedOnceAcrossThreads) {
  ScopedEnv config("XDG_CONFIG_HOME", (dir_ / "config").string());
  UserDefaults::setStandard(nullptr);
  std::vector<UserDefaults*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = UserDefaults::standard().get(); });
  }
  for (auto& t : threads) t.join();
  for (UserDefaults* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
}  // namespace vexo
