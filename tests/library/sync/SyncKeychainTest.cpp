#include "library/sync/SyncKeychain.h"

#include <gtest/gtest.h>

#include <memory>

#include "kit/MemorySecretStore.h"
#include "platform/Bundle.h"
#include "platform/BundleInfo.h"

namespace vexo {
namespace {

using test::MemorySecretStore;

class SyncKeychainTest : public testing::Test {
 protected:
  void SetUp() override { SecretStore::setStandard(store_); }
  void TearDown() override {
    SecretStore::setStandard(nullptr);
    BundleInfo::setMain(nullptr);
    Bundle::setMain(nullptr);
  }

  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
};

TEST_F(SyncKeychainTest, QueryNamesTheBundleAndTheSyncAccount) {
  const struct {
    const char* name;
    std::optional<BundleInfo::Values> info;  // nullopt: the shipped Info.plist
    const char* service;
  } cases[] = {
      {"identifier", BundleInfo::Values{{"CFBundleIdentifier", std::string("org.example.app")}},
       "org.example.app"},
      {"no_identifier", BundleInfo::Values{}, "VexoCompanion"},
      {"empty_identifier", BundleInfo::Values{{"CFBundleIdentifier", std::string()}},
       "VexoCompanion"},
      {"identifier_not_text", BundleInfo::Values{{"CFBundleIdentifier", std::int64_t{7}}},
       "VexoCompanion"},
      {"shipped_info_plist", std::nullopt, "com.vexoinput.companion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BundleInfo::setMain(c.info ? std::make_shared<const BundleInfo>(BundleInfo::fromValues(*c.info))
                               : nullptr);
    const SecretQuery query = SyncKeychain::query();
    EXPECT_EQ(query.service, c.service);
    EXPECT_EQ(query.account, "sync");
    EXPECT_EQ(query.label, "Vexo Companion sync key");
  }
}

TEST_F(SyncKeychainTest, ReadsAndSavesThroughTheStandardStoreWithTheGivenQuery) {
  const SecretQuery query = SyncKeychain::query();
  EXPECT_EQ(SyncKeychain::read(query), std::nullopt);

  EXPECT_EQ(SyncKeychain::save("0123abcd", query), SecretStore::kSuccess);
  EXPECT_EQ(SyncKeychain::read(query), "0123abcd");
  ASSERT_TRUE(store_->item(query.service, "sync"));
  EXPECT_EQ(store_->item(query.service, "sync")->secret, "0123abcd");

  // An erased key stays stored as empty text, which is not "no key".
  EXPECT_EQ(SyncKeychain::save("", query), SecretStore::kSuccess);
  EXPECT_EQ(SyncKeychain::read(query), "");

  const SecretQuery other{"elsewhere", "other", "Other"};
  EXPECT_EQ(SyncKeychain::save("x", other), SecretStore::kSuccess);
  EXPECT_EQ(store_->saves().back().service, "elsewhere");
  EXPECT_EQ(store_->saves().back().account, "other");
  EXPECT_EQ(SyncKeychain::read(query), "");
  EXPECT_EQ(store_->size(), 2u);
}

TEST_F(SyncKeychainTest, FailureStatusesPassThroughAndReadsGiveNone) {
  const SecretQuery query = SyncKeychain::query();
  ASSERT_EQ(SyncKeychain::save("kept", query), SecretStore::kSuccess);
  for (SecretStore::Status status :
       {SecretStore::kNotAvailable, SecretStore::kAuthFailed, SecretStore::kItemNotFound,
        SecretStore::kNoDefaultKeychain, SecretStore::kInteractionNotAllowed,
        SecretStore::kInternalError}) {
    SCOPED_TRACE(status);
    store_->failWith(status);
    EXPECT_EQ(SyncKeychain::save("new", query), status);
    EXPECT_EQ(SyncKeychain::read(query), std::nullopt);
  }
  store_->failWith(SecretStore::kSuccess);
  EXPECT_EQ(SyncKeychain::read(query), "kept");
}

}  // namespace
}  // namespace vexo
