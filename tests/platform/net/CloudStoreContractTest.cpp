// What every cloud store does, the memory store of the tests and the
// WebDAV store on a real Apache and a real lighttpd alike.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/MemoryCloudStore.h"
#include "kit/RealDavServer.h"
#include "platform/net/CloudStoreFixture.h"

namespace vexo {
namespace {

using namespace cloudtest;
using test::MemoryCloudStore;

enum class Kind { kMemory, kApache, kLighttpd };

class CloudStoreContract : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kMemory) {
      memory_ = std::make_shared<MemoryCloudStore>(downloads());
      return;
    }
    const auto kind = GetParam() == Kind::kApache ? test::DavServerKind::apache : test::DavServerKind::lighttpd;
    if (auto reason = test::RealDavServer::unavailableReason(kind)) GTEST_SKIP() << *reason;
    server_ = std::make_unique<test::RealDavServer>(kind);
  }

  std::filesystem::path downloads() const { return temp_ / "private"; }

  // One device: the memory store is the server itself; a WebDAV device is
  // a store of its own on the one server.
  std::shared_ptr<CloudStore> device() {
    if (memory_) return memory_;
    return std::make_shared<WebDavCloudStore>(
        configuration(server_->baseUrl(), server_->user(), server_->password(), downloads()));
  }

  // A library record as the sync makes it, its payload in a file of ours.
  CloudRecord library(CloudRecord record, const std::string& payload) {
    std::filesystem::path file = temp_.write("payload-" + std::to_string(++payloads_), payload);
    record.set("format", std::int64_t{1});
    record.set("digest", sha256Hex(payload));
    record.set("payload", CloudAsset{file});
    return record;
  }
  CloudRecord library(const std::string& payload) {
    return library(CloudRecord("RimeLibrary", kName), payload);
  }

  TempDir temp_;
  std::shared_ptr<MemoryCloudStore> memory_;
  std::unique_ptr<test::RealDavServer> server_;
  int payloads_ = 0;
};

TEST_P(CloudStoreContract, AMissingRecordIsNoRecord) {
  auto store = device();
  EXPECT_FALSE(store->fetch(kName, true, kNoLimit).has_value());
  EXPECT_FALSE(store->fetch(kName, false, kNoLimit).has_value());
}

TEST_P(CloudStoreContract, ASavedRecordReadsBackWholeAndAsMetadataWithOneTag) {
  auto store = device();
  const std::string payload = std::string("RIMELIB2\0\x01\xff", 11) + std::string(70000, 'x');
  const CloudRecord saved = savedRecord(store->save(library(payload)));

  std::optional<CloudRecord> whole = store->fetch(kName, false, kNoLimit);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->recordType(), "RimeLibrary");
  EXPECT_EQ(whole->recordName(), kName);
  EXPECT_EQ(integer(*whole, "format"), 1);
  EXPECT_EQ(text(*whole, "digest"), sha256Hex(payload));
  ASSERT_NE(asset(*whole, "payload"), nullptr);
  EXPECT_EQ(test::readAll(asset(*whole, "payload")->file), payload);
  ASSERT_TRUE(whole->changeTag().has_value());
  EXPECT_GT(whole->modificationTime().value_or(0), 1700000000);
  // A store that names the new tag in its reply names the real one.
  if (saved.changeTag()) {
    EXPECT_EQ(saved.changeTag(), whole->changeTag());
  }

  std::optional<CloudRecord> metadata = store->fetch(kName, true, kNoLimit);
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->changeTag(), whole->changeTag());
  EXPECT_EQ(integer(*metadata, "format"), 1);
  EXPECT_EQ(text(*metadata, "digest"), sha256Hex(payload));
  EXPECT_EQ(metadata->field("payload"), nullptr);
  EXPECT_EQ(metadata->fields().size(), 2u);
}

TEST_P(CloudStoreContract, SavingTheFetchedRecordReplacesItWithANewTag) {
  auto store = device();
  savedRecord(store->save(library("first")));
  std::optional<CloudRecord> first = store->fetch(kName, true, kNoLimit);
  ASSERT_TRUE(first.has_value());

  savedRecord(store->save(library(*first, "second")));
  std::optional<CloudRecord> second = store->fetch(kName, false, kNoLimit);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->changeTag(), first->changeTag());
  EXPECT_EQ(test::readAll(asset(*second, "payload")->file), "second");

  // The same fields saved again still make a new version: a tag that came
  // back would let a save based on the older one through.
  savedRecord(store->save(library(*store->fetch(kName, true, kNoLimit), "second")));
  std::optional<CloudRecord> third = store->fetch(kName, true, kNoLimit);
  EXPECT_NE(third->changeTag(), second->changeTag());
}

TEST_P(CloudStoreContract, AnotherDevicesSaveInBetweenIsServerRecordChanged) {
  auto mine = device();
  auto theirs = device();
  savedRecord(mine->save(library("base")));
  std::optional<CloudRecord> fetched = mine->fetch(kName, true, kNoLimit);
  ASSERT_TRUE(fetched.has_value());

  savedRecord(theirs->save(library(*theirs->fetch(kName, true, kNoLimit), "theirs")));

  EXPECT_EQ(saveErrorCode(mine->save(library(*fetched, "mine"))), CloudError::kServerRecordChanged);
  std::optional<CloudRecord> now = mine->fetch(kName, false, kNoLimit);
  EXPECT_EQ(test::readAll(asset(*now, "payload")->file), "theirs");
  // The refused save let go of what it held: one over the revision now
  // there goes through, from either device.
  savedRecord(mine->save(library(*now, "mine after all")));
  savedRecord(theirs->save(library(*theirs->fetch(kName, true, kNoLimit), "theirs again")));
}

TEST_P(CloudStoreContract, ANewRecordWhereOneExistsIsServerRecordChanged) {
  auto mine = device();
  auto theirs = device();
  savedRecord(theirs->save(library("theirs")));
  EXPECT_EQ(saveErrorCode(mine->save(library("mine"))), CloudError::kServerRecordChanged);
  std::optional<CloudRecord> now = mine->fetch(kName, false, kNoLimit);
  EXPECT_EQ(test::readAll(asset(*now, "payload")->file), "theirs");
}

TEST_P(CloudStoreContract, AssetsOverTheLimitFailAndLeaveNoFile) {
  auto store = device();
  savedRecord(store->save(library(std::string(1000, 'p'))));
  EXPECT_EQ(errorCode([&] { store->fetch(kName, false, 999); }), CloudError::kLimitExceeded);
  EXPECT_TRUE(filesIn(downloads()).empty());
  // The limit itself passes; a metadata fetch ignores it.
  EXPECT_TRUE(store->fetch(kName, false, 1000).has_value());
  EXPECT_TRUE(store->fetch(kName, true, 0).has_value());
}

TEST_P(CloudStoreContract, DownloadedAssetsArePrivateAndGoWithTheLastCopy) {
  auto store = device();
  savedRecord(store->save(library("secret words")));
  std::filesystem::path file;
  std::optional<CloudRecord> copy;
  {
    std::optional<CloudRecord> record = store->fetch(kName, false, kNoLimit);
    ASSERT_TRUE(record.has_value());
    file = asset(*record, "payload")->file;
    EXPECT_EQ(file.parent_path(), downloads());
    EXPECT_EQ(modeOf(downloads()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    copy = record;
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  copy.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_P(CloudStoreContract, UnsafeNamesAndValuesAreRefusedBeforeAnythingIsSent) {
  auto store = device();
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "a/b", "../x", "x/..", ".hidden", "a b", "line\nbreak", "%2e%2e",
        std::string(256, 'n')}) {
    SCOPED_TRACE(name);
    CloudRecord record("RimeLibrary", name);
    EXPECT_EQ(errorCode([&] { store->save(record); }), CloudError::kInvalidArguments);
    EXPECT_EQ(errorCode([&] { store->fetch(name, true, kNoLimit); }), CloudError::kInvalidArguments);
  }
  struct Case {
    const char* what;
    std::function<void(CloudRecord&)> change;
  };
  const Case cases[] = {
      {"line break in a text", [](CloudRecord& r) { r.set("digest", std::string("ab\r\ncd")); }},
      {"control character", [](CloudRecord& r) { r.set("digest", std::string("a\0b", 3)); }},
      {"ill-formed UTF-8", [](CloudRecord& r) { r.set("digest", std::string("\xc3")); }},
      {"key with a space", [](CloudRecord& r) { r.set("bad key", std::int64_t{1}); }},
      {"key with a line break", [](CloudRecord& r) { r.set("a\nb", std::int64_t{1}); }},
      {"type with a slash", [](CloudRecord& r) { r = CloudRecord("Rime/Library", kName); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CloudRecord record = library("payload");
    c.change(record);
    EXPECT_EQ(errorCode([&] { store->save(record); }), CloudError::kInvalidArguments);
  }
  EXPECT_FALSE(store->fetch(kName, true, kNoLimit).has_value());
  if (server_) {
    EXPECT_TRUE(filesIn(server_->dataFolder()).empty());
  }
}

TEST_P(CloudStoreContract, AStopRequestedBeforeTheCallIsCancellation) {
  auto store = device();
  savedRecord(store->save(library("payload")));
  std::stop_source source;
  source.request_stop();
  const std::stop_token stop = source.get_token();
  EXPECT_EQ(errorCode([&] { store->accountStatus(stop); }), CloudError::kOperationCancelled);
  EXPECT_EQ(errorCode([&] { store->fetch(kName, false, kNoLimit, stop); }),
            CloudError::kOperationCancelled);
  CloudRecord record = library(*store->fetch(kName, true, kNoLimit), "changed");
  EXPECT_EQ(errorCode([&] { store->save(record, stop); }), CloudError::kOperationCancelled);
  EXPECT_EQ(test::readAll(asset(*store->fetch(kName, false, kNoLimit), "payload")->file), "payload");
}

TEST_P(CloudStoreContract, TheAccountIsAvailableUnderOneStableName) {
  auto store = device();
  EXPECT_EQ(store->accountStatus(), CloudAccountStatus::kAvailable);
  const std::string name = store->userRecordName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(device()->userRecordName(), name);
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudStoreContract, testing::Values(Kind::kMemory, Kind::kApache, Kind::kLighttpd),
                         [](const testing::TestParamInfo<Kind>& info) {
                           switch (info.param) {
                             case Kind::kMemory: return "memory";
                             case Kind::kApache: return "apache";
                             case Kind::kLighttpd: return "lighttpd";
                           }
                           return "";
                         });

}  // namespace
}  // namespace vexo
