#include "kit/RimeTestEnvironment.h"

#include <glog/logging.h>
#include <rime_api.h>

#include <utility>

#include "support/File.h"

namespace fs = std::filesystem;

namespace vexo::test {
namespace {

bool gSetUp = false;  // an environment holds librime's one service

void initLoggingOnce(const fs::path& logFolder, int minLogLevel) {
  if (google::IsGoogleLoggingInitialized()) return;
  FLAGS_minloglevel = minLogLevel;
  FLAGS_log_dir = logFolder.string();
  FLAGS_logfile_mode = 0600;
  // The log files are enough: standard error stays for the tests' output.
  FLAGS_logtostderr = false;
  FLAGS_alsologtostderr = false;
  google::InitGoogleLogging("vexo-tests");
}

}  // namespace

RimeTestEnvironment::RimeTestEnvironment(RimeTestSetup setup) : setup_(std::move(setup)) {}

RimeTestEnvironment::~RimeTestEnvironment() { TearDown(); }

void RimeTestEnvironment::SetUp() {
  ASSERT_FALSE(gSetUp) << "another librime test environment is set up";
  root_ = std::make_unique<TempDir>();
  user_ = *root_ / "user";
  fs::create_directories(user_);
  fs::create_directories(*root_ / "log");
  initLoggingOnce(*root_ / "log", setup_.minLogLevel);
  if (!setup_.schemas.empty()) writeRimeSchemaList(user_, setup_.schemas);
  if (setup_.prepareUser) setup_.prepareUser(user_);

  const std::string shared = setup_.sharedData.string();
  const std::string user = user_.string();
  std::vector<const char*> modules;
  for (const std::string& module : setup_.modules) modules.push_back(module.c_str());
  modules.push_back(nullptr);
  RimeTraits traits{};  // RIME_STRUCT's "= {0}" trips clang's missing-initializer warning
  RIME_STRUCT_INIT(RimeTraits, traits);
  traits.shared_data_dir = shared.c_str();
  traits.user_data_dir = user.c_str();
  traits.distribution_name = "vexo-tests";
  traits.distribution_code_name = "vexo-tests";
  traits.distribution_version = "1";
  traits.app_name = nullptr;  // glog is initialised above, never by librime
  traits.modules = modules.data();
  RimeApi* api = rime_get_api();
  api->setup(&traits);
  api->initialize(&traits);
  gSetUp = running_ = true;
  ASSERT_TRUE(api->start_maintenance(True));
  api->join_maintenance_thread();
  for (const std::string& file : setup_.builtFiles) {
    ASSERT_TRUE(fs::exists(user_ / "build" / file)) << file << " was not deployed";
  }
}

void RimeTestEnvironment::TearDown() {
  if (running_) {
    rime_get_api()->finalize();
    gSetUp = running_ = false;
  }
  root_.reset();
  user_.clear();
}

void writeRimeSchemaList(const fs::path& user, const std::vector<std::string>& schemas) {
  std::string yaml = "patch:\n  schema_list:\n";
  for (const std::string& schema : schemas) yaml += "    - schema: " + schema + "\n";
  fs::create_directories(user);
  file::writeFileAtomically(user / "default.custom.yaml", yaml);
}

}  // namespace vexo::test
