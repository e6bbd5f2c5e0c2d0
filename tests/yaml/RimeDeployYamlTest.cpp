// Reads the configuration files Debian's librime compiles, as the installers
// will: the real peer for the reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "yaml/YamlDecode.h"
#include "yaml/YamlReader.h"
#include "kit/TempDir.h"

namespace vexo {
namespace {

std::optional<std::filesystem::path> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::filesystem::path candidate =
        std::filesystem::path(folders.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// The current environment with HOME, TMPDIR and glog's log folder set to
// folders of the test.
std::vector<std::string> childEnvironment(const std::filesystem::path& scratch) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with("HOME=") && !text.starts_with("TMPDIR=") &&
        !text.starts_with("GLOG_log_dir=")) {
      env.emplace_back(text);
    }
  }
  env.push_back("HOME=" + (scratch / "home").string());
  env.push_back("TMPDIR=" + scratch.string());
  env.push_back("GLOG_log_dir=" + scratch.string());
  return env;
}

// Runs `rime_deployer --build <user> <shared>` with its output, HOME and
// glog's log files inside `scratch`; returns its exit status (-1 when it did
// not finish).
int deploy(const std::filesystem::path& deployer, const std::filesystem::path& user,
           const std::filesystem::path& scratch) {
  std::filesystem::create_directories(scratch / "home");
  std::filesystem::path log = scratch / "deployer.log";
  std::vector<std::string> env = childEnvironment(scratch);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string userArg = user.string();
  std::string program = deployer.string();
  char build[] = "--build";
  char shared[] = "/usr/share/rime-data";
  char* argv[] = {program.data(), build, userArg.data(), shared, nullptr};

  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0 || ::dup2(fd, STDERR_FILENO) < 0 ||
        ::chdir(userArg.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(program.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (child < 0) return -1;
  // Well under a second normally; generous for a loaded sanitizer run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> scalarsOf(const YamlNode& sequence) {
  std::vector<std::string> texts;
  for (const YamlNode& element : sequence.elements()) {
    EXPECT_TRUE(element.isScalar());
    if (element.isScalar()) texts.push_back(*element.text());
  }
  return texts;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(RimeDeployYamlTest, ReadsTheConfigurationLibrimeCompiles) {
  std::optional<std::filesystem::path> deployer = findOnPath("rime_deployer");
  if (!deployer) GTEST_SKIP() << "rime_deployer (librime-bin) is not installed";

  test::TempDir scratch;
  std::filesystem::path user = scratch / "user";
  scratch.write("user/default.custom.yaml",
                "patch:\n  schema_list:\n    - schema: luna_pinyin\n  menu/page_size: 7\n");
  ASSERT_EQ(deploy(*deployer, user, scratch.path()), 0)
      << test::readAll(scratch / "deployer.log");

  std::optional<YamlNode> defaults = readYAMLNode(user / "build/default.yaml");
  ASSERT_TRUE(defaults.has_value());
  const YamlNode* schemaList = defaults->lookup("schema_list");
  ASSERT_NE(schemaList, nullptr);
  ASSERT_TRUE(schemaList->isSequence());
  std::vector<std::string> schemas;
  for (const YamlNode& entry : schemaList->elements()) {
    ASSERT_TRUE(entry.isMapping());
    const YamlNode* schema = entry.lookup("schema");
    ASSERT_NE(schema, nullptr);
    ASSERT_NE(schema->text(), nullptr);
    schemas.push_back(*schema->text());
  }
  EXPECT_EQ(schemas, std::vector<std::string>{"luna_pinyin"});
  EXPECT_EQ(yaml::decodeChild<std::int64_t>(*defaults->lookup("menu"), "page_size"), 7);
  EXPECT_GE(defaults->lookup("schema_list")->mark().line, 2u);

  std::optional<YamlNode> schema = readYAMLNode(user / "build/luna_pinyin.schema.yaml");
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(yaml::decodeChild<std::string>(*schema->lookup("schema"), "schema_id"),
            "luna_pinyin");
  const YamlNode* engine = schema->lookup("engine");
  ASSERT_NE(engine, nullptr);
  for (const char* list : {"processors", "segmentors", "translators", "filters"}) {
    const YamlNode* components = engine->lookup(list);
    ASSERT_NE(components, nullptr) << list;
    ASSERT_TRUE(components->isSequence()) << list;
    EXPECT_FALSE(scalarsOf(*components).empty()) << list;
  }
  EXPECT_TRUE(contains(scalarsOf(*engine->lookup("processors")), "speller"));
  EXPECT_TRUE(contains(scalarsOf(*engine->lookup("translators")), "script_translator"));
  EXPECT_TRUE(contains(scalarsOf(*engine->lookup("translators")),
                       "table_translator@custom_phrase"));
  EXPECT_TRUE(contains(scalarsOf(*engine->lookup("filters")), "uniquifier"));
  const YamlNode* alphabet = schema->lookup("speller")->lookup("alphabet");
  ASSERT_NE(alphabet, nullptr);
  ASSERT_NE(alphabet->text(), nullptr);
  EXPECT_NE(alphabet->text()->find('z'), std::string::npos);

  // No schema file for a schema outside the list.
  EXPECT_FALSE(readYAMLNode(user / "build/terra_pinyin.schema.yaml").has_value());
}

}  // namespace
}  // namespace vexo
