#include "library/sync/DictionarySync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Digest.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "library/DictionarySyncFixture.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::kSyncKey;
using test::messageOf;

class DictionarySyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "sync";
    fs::create_directory(root_);
  }

  DictionarySync sync(std::string server = "https://sync.example.com/base") const {
    DictionarySync sync;
    sync.server = std::move(server);
    sync.key = kSyncKey;
    sync.root = root_;
    sync.limit = test::kLimit;
    sync.defaults = defaults_;
    return sync;
  }

  test::EnglishInterface english_;
  test::TempDir dir_;
  fs::path root_;
  std::shared_ptr<UserDefaults> defaults_ = makeMemoryUserDefaults();
};

TEST_F(DictionarySyncTest, CredentialsNeedHttpsOrLoopbackHttpAndAHexKey) {
  struct Case {
    std::string server;
    bool valid;
  };
  const Case servers[] = {
      {"https://sync.example.com", true},
      {"https://SYNC.example.com:8443/some/path/", true},
      {"https://10.0.0.2", true},
      {"http://localhost", true},
      {"http://LocalHost:8080/base", true},
      {"http://127.0.0.1:9", true},
      {"http://[::1]:8080/", true},
      {"http://example.com", false},
      {"http://192.168.1.2", false},
      {"http://127.0.0.2", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.", false},
      {"HTTPS://sync.example.com", false},
      {"Http://localhost", false},
      {"ftp://localhost", false},
      {"https://user@sync.example.com", false},
      {"https://user:secret@sync.example.com", false},
      {"http://localhost@evil.example.com", false},
      {"https://sync.example.com/?a=1", false},
      {"https://sync.example.com/#top", false},
      {"https:///no-host", false},
      {"sync.example.com", false},
      {"", false},
      {"https://sync example.com", false},
  };
  for (const Case& c : servers) {
    EXPECT_EQ(sync(c.server).hasValidCredentials(), c.valid) << c.server;
  }

  std::string upper = kSyncKey;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& key :
       {upper, kSyncKey.substr(1), kSyncKey + "0", kSyncKey.substr(0, 63) + "g", std::string()}) {
    DictionarySync withKey = sync();
    withKey.key = key;
    EXPECT_FALSE(withKey.hasValidCredentials()) << key;
  }
}

TEST_F(DictionarySyncTest, StateKeyCoversServerKeyAndFolder) {
  const DictionarySync base = sync("https://sync.example.com/base");
  EXPECT_EQ(base.stateKey(),
            "dictionary-sync-" +
                sha256Hex("https://sync.example.com/base|" + kSyncKey + "|" + root_.string()));
  EXPECT_EQ(base.stateKey().size(), 80u);

  DictionarySync otherKey = base;
  otherKey.key = sha256Hex("another key");
  DictionarySync otherRoot = base;
  otherRoot.root = dir_ / "elsewhere";
  DictionarySync otherServer = base;
  otherServer.server = "https://sync.example.com/other";
  for (const DictionarySync& other : {otherKey, otherRoot, otherServer}) {
    EXPECT_NE(other.stateKey(), base.stateKey());
  }
  DictionarySync trailingFolderSlash = base;
  trailingFolderSlash.root = root_.string() + "/";
  EXPECT_EQ(trailingFolderSlash.stateKey(), base.stateKey());
}

TEST_F(DictionarySyncTest, StateKeyFindsStateKeptUnderEitherSpelling) {
  const DictionarySync plain = sync("https://sync.example.com/base");
  const DictionarySync slashed = sync("https://sync.example.com/base/");
  const std::string plainKey = plain.stateKey("https://sync.example.com/base");
  const std::string slashedKey = plain.stateKey("https://sync.example.com/base/");
  ASSERT_NE(plainKey, slashedKey);

  // No state: both spellings give the key without the slash.
  EXPECT_EQ(plain.stateKey(), plainKey);
  EXPECT_EQ(slashed.stateKey(), plainKey);

  // State only under the slashed form (the record, or just the time).
  for (const std::string& stored : {slashedKey, slashedKey + "-last-success"}) {
    SCOPED_TRACE(stored);
    defaults_->setDouble(stored, 1.0);
    EXPECT_TRUE(plain.hasState(slashedKey));
    EXPECT_EQ(plain.stateKey(), slashedKey);
    EXPECT_EQ(slashed.stateKey(), slashedKey);
    defaults_->remove(stored);
  }

  // State under both: the plain form wins.
  defaults_->setDouble(slashedKey, 1.0);
  defaults_->setDouble(plainKey + "-last-success", 2.0);
  EXPECT_EQ(slashed.stateKey(), plainKey);
  // Only the record and the time count, not the pending flag.
  defaults_->remove(plainKey + "-last-success");
  defaults_->setBool(plainKey + "-pending-merge", true);
  EXPECT_EQ(plain.stateKey(), slashedKey);
}

TEST_F(DictionarySyncTest, DefaultServerUrlIsTheTrimmedBuildSetting) {
  struct Case {
    std::optional<BundleInfo::Value> value;
    std::string url;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {BundleInfo::Value(std::int64_t{5}), ""},
      {BundleInfo::Value(true), ""},
      {BundleInfo::Value(std::string("")), ""},
      {BundleInfo::Value(std::string(" \t\n ")), ""},
      {BundleInfo::Value(std::string("$(VEXO_SYNC_SERVER_URL)")), ""},
      {BundleInfo::Value(std::string("  $(VEXO_SYNC_SERVER_URL)\n")), ""},
      {BundleInfo::Value(std::string(" https://sync.example.com/v \n")), "https://sync.example.com/v"},
      {BundleInfo::Value(std::string("https://a.example/$(x)")), "https://a.example/$(x)"},
  };
  for (const Case& c : cases) {
    BundleInfo::Values values;
    if (c.value) values.emplace("VexoSyncServerURL", *c.value);
    EXPECT_EQ(DictionarySync::defaultServerURL(BundleInfo::fromValues(values)), c.url);
  }
  // The process-wide value is computed once and then kept, whatever the
  // main bundle says later.
  const std::string first = DictionarySync::defaultServerURL();
  const std::shared_ptr<const BundleInfo> before = BundleInfo::main();
  BundleInfo::setMain(std::make_shared<const BundleInfo>(BundleInfo::fromValues(
      {{"VexoSyncServerURL", BundleInfo::Value(std::string("https://later." + first + "example"))}})));
  EXPECT_EQ(DictionarySync::defaultServerURL(), first);
  BundleInfo::setMain(before);
}

TEST_F(DictionarySyncTest, LocalUrlTakesOnlySnapshotPaths) {
  const std::string folder96(96, 'f');
  const std::string name96(96, 'n');
  const std::string accepted[] = {
      "dev/luna_pinyin.userdb.txt",
      "Main-2_x/a.b.userdb.txt",
      folder96 + "/" + name96 + ".userdb.txt",
      "dev/.hidden.userdb.txt",
  };
  for (const std::string& path : accepted) {
    EXPECT_EQ(sync().localURL(path), root_ / path) << path;
  }
  const std::string refused[] = {
      "",
      "luna.userdb.txt",
      "/dev/luna.userdb.txt",
      "dev/sub/luna.userdb.txt",
      "../luna.userdb.txt",
      "dev/../luna.userdb.txt",
      "./dev/luna.userdb.txt",
      "dev/luna.txt",
      "dev/luna.USERDB.TXT",
      "dev/.userdb.txt",
      "a.b/luna.userdb.txt",
      "dev/lu na.userdb.txt",
      "dev/luna.userdb.txt/",
      std::string(97, 'f') + "/luna.userdb.txt",
      "dev/" + std::string(97, 'n') + ".userdb.txt",
  };
  for (const std::string& path : refused) {
    EXPECT_EQ(messageOf([&] { sync().localURL(path); }), test::kInvalidName) << path;
  }
}

TEST_F(DictionarySyncTest, LocalUrlRefusesLinksBelowTheSyncFolderOnly) {
  fs::create_directory(dir_ / "outside");
  dir_.write("outside/luna.userdb.txt", "x");
  fs::create_directory_symlink(dir_ / "outside", root_ / "linked");
  fs::create_directory(root_ / "dev");
  fs::create_symlink(dir_ / "outside/luna.userdb.txt", root_ / "dev/luna.userdb.txt");
  fs::create_symlink(dir_ / "missing", root_ / "dev/dangling.userdb.txt");

  EXPECT_EQ(messageOf([&] { sync().localURL("linked/luna.userdb.txt"); }), test::kSymbolicLink);
  EXPECT_EQ(messageOf([&] { sync().localURL("linked/absent.userdb.txt"); }), test::kSymbolicLink);
  EXPECT_EQ(messageOf([&] { sync().localURL("dev/luna.userdb.txt"); }), test::kSymbolicLink);
  EXPECT_EQ(messageOf([&] { sync().localURL("dev/dangling.userdb.txt"); }), test::kSymbolicLink);
  // Missing entries are fine.
  EXPECT_EQ(sync().localURL("dev/absent.userdb.txt"), root_ / "dev/absent.userdb.txt");
  EXPECT_EQ(sync().localURL("new/absent.userdb.txt"), root_ / "new/absent.userdb.txt");

  // A link in the sync folder's own place is the user's choice.
  fs::create_directory_symlink(root_, dir_ / "root-link");
  DictionarySync throughLink = sync();
  throughLink.root = dir_ / "root-link";
  EXPECT_EQ(throughLink.localURL("new/absent.userdb.txt"), dir_ / "root-link/new/absent.userdb.txt");
  EXPECT_EQ(messageOf([&] { throughLink.localURL("dev/luna.userdb.txt"); }), test::kSymbolicLink);
}

TEST_F(DictionarySyncTest, ReadLocalChecksTheBytesItReads) {
  const DictionarySync small = [&] {
    DictionarySync s = sync();
    s.limit = 16;
    return s;
  }();
  dir_.write("sync/dev/limit.userdb.txt", std::string(16, 'x'));
  dir_.write("sync/dev/over.userdb.txt", std::string(17, 'x'));
  dir_.write("sync/dev/empty.userdb.txt", "");
  dir_.write("sync/dev/one.userdb.txt", "x");
  fs::create_directory(root_ / "dev/folder.userdb.txt");
  ASSERT_EQ(::mkfifo((root_ / "dev/fifo.userdb.txt").c_str(), 0600), 0);
  fs::create_symlink(root_ / "dev/one.userdb.txt", root_ / "dev/link.userdb.txt");
  fs::create_directory_symlink(root_ / "dev", root_ / "linked");

  EXPECT_EQ(small.readLocal(root_ / "dev/limit.userdb.txt"), std::string(16, 'x'));
  EXPECT_EQ(small.readLocal(root_ / "dev/one.userdb.txt"), "x");
  EXPECT_EQ(small.readLocal(root_ / "dev/absent.userdb.txt"), std::nullopt);
  EXPECT_EQ(small.readLocal(root_ / "absent/absent.userdb.txt"), std::nullopt);

  struct Case {
    std::string path;
    std::string message;
  };
  const Case refused[] = {
      {"dev/over.userdb.txt", test::sizeMessage("over.userdb.txt")},
      {"dev/empty.userdb.txt", test::sizeMessage("empty.userdb.txt")},
      {"dev/folder.userdb.txt", test::sizeMessage("folder.userdb.txt")},
      // Opened without waiting for a writer, then refused.
      {"dev/fifo.userdb.txt", test::sizeMessage("fifo.userdb.txt")},
      {"dev/link.userdb.txt", test::kSymbolicLink},
      {"linked/one.userdb.txt", test::kSymbolicLink},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(messageOf([&] { small.readLocal(root_ / c.path); }), c.message) << c.path;
  }
}

TEST_F(DictionarySyncTest, ValidateSnapshotWantsUtf8AndOneMatchingNameLine) {
  const std::string path = "dev/luna_pinyin.userdb.txt";
  const std::string good = test::snapshotOf("luna_pinyin", {{"ni hao", "\xE4\xBD\xA0\xE5\xA5\xBD"}});
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {good, "(no error)"},
      {"#@/db_name\tluna_pinyin", "(no error)"},
      {"# Rime user dictionary\r\n#@/db_name\tluna_pinyin\r\n#@/tick\t3\r\n", "(no error)"},
      {"#@/db_name\tluna_pinyin\r", "(no error)"},
      {"x\xE2\x80\xA8#@/db_name\tluna_pinyin\xE2\x80\xA9", "(no error)"},
      {"", test::kNameMismatch},
      {"# Rime user dictionary\n", test::kNameMismatch},
      {"#@/db_name\tluna_pinyin\n#@/db_name\tluna_pinyin\n", test::kNameMismatch},
      {"#@/db_name\tterra_pinyin\n", test::kNameMismatch},
      {"#@/db_name\tluna_pinyin \n", test::kNameMismatch},
      {"#@/db_name luna_pinyin\n", test::kNameMismatch},
      {" #@/db_name\tluna_pinyin\n", test::kNameMismatch},
      {"#@/db_name\tluna_pinyin\n\xFF", test::kBadEncoding},
      {"#@/db_name\tluna_pinyin\n\xED\xA0\x80", test::kBadEncoding},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messageOf([&] { DictionarySync::validateSnapshot(c.bytes, path); }), c.message)
        << c.bytes;
  }
  EXPECT_EQ(messageOf([&] {
              DictionarySync::validateSnapshot("#@/db_name\ta.b\n", "dev/a.b.userdb.txt");
            }),
            "(no error)");
}

}  // namespace
}  // namespace vexo
