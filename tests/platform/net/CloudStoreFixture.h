// What the cloud store tests share: the record they save, the calls that
// read a failure's code, and a real Apache mod_dav per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "foundation/Digest.h"
#include "kit/ApacheDavServer.h"
#include "kit/TempDir.h"
#include "platform/net/WebDavCloudStore.h"

namespace vexo::cloudtest {

using test::ApacheDavServer;
using test::TempDir;

inline constexpr const char* kContainer = "iCloud.com.vexoinput.test";
inline constexpr const char* kName = "rime-learned-v1";
inline constexpr std::uint64_t kNoLimit = 1 << 30;

// The CloudError code `call` throws; a test failure when it returns.
inline int errorCode(const std::function<void()>& call) {
  try {
    call();
    ADD_FAILURE() << "no CloudError";
  } catch (const CloudError& error) {
    return error.code();
  }
  return 0;
}

inline std::string errorText(const std::function<void()>& call) {
  try {
    call();
  } catch (const CloudError& error) {
    return error.what();
  }
  return "";
}

// The saved record of a save's result (a copy: the result is a temporary).
inline CloudRecord savedRecord(const std::optional<CloudSaveResult>& result) {
  if (!result) throw std::runtime_error("the save reported no result");
  if (const auto* error = std::get_if<CloudError>(&*result)) {
    throw std::runtime_error(std::string("the save failed: ") + error->what());
  }
  return std::get<CloudRecord>(*result);
}

inline int saveErrorCode(const std::optional<CloudSaveResult>& result) {
  if (!result || !std::holds_alternative<CloudError>(*result)) return 0;
  return std::get<CloudError>(*result).code();
}

inline std::string text(const CloudRecord& record, const std::string& key) {
  const CloudValue* value = record.field(key);
  return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value) : "";
}

inline std::optional<std::int64_t> integer(const CloudRecord& record, const std::string& key) {
  const CloudValue* value = record.field(key);
  if (!value || !std::holds_alternative<std::int64_t>(*value)) return std::nullopt;
  return std::get<std::int64_t>(*value);
}

inline const CloudAsset* asset(const CloudRecord& record, const std::string& key) {
  const CloudValue* value = record.field(key);
  return value ? std::get_if<CloudAsset>(value) : nullptr;
}

inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
    files.push_back(entry.path());
  }
  return files;
}

inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The held locks of the device go beside its temporary folder.
inline WebDavCloudStore::Configuration configuration(std::string address, std::string user,
                                              std::string password,
                                              std::filesystem::path temporaryFolder) {
  std::filesystem::path state = temporaryFolder.parent_path() / "state";
  return {std::move(address), std::move(user), std::move(password), kContainer,
          std::move(temporaryFolder), std::move(state)};
}

// A real Apache mod_dav for each test, and the store of a device on it.
class ApacheStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = ApacheDavServer::unavailableReason()) GTEST_SKIP() << *reason;
    server_ = std::make_unique<ApacheDavServer>();
  }

  WebDavCloudStore store(std::string address = "", std::string password = "") {
    return WebDavCloudStore(configuration(address.empty() ? server_->baseUrl() : address,
                                          server_->user(),
                                          password.empty() ? server_->password() : password,
                                          temp_ / "private"));
  }

  CloudRecord record(const std::string& payload) {
    CloudRecord r("RimeLibrary", kName);
    r.set("format", std::int64_t{1});
    r.set("digest", sha256Hex(payload));
    r.set("payload", CloudAsset{temp_.write("payload", payload)});
    return r;
  }

  TempDir temp_;
  std::unique_ptr<ApacheDavServer> server_;
};

}  // namespace vexo::cloudtest
