#include "platform/SecretStore.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/KeyringDaemon.h"
#include "kit/PrivateSessionBus.h"
#include "kit/SecretServiceClient.h"
#include "kit/TempDir.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::KeyringDaemon;
using test::PrivateSessionBus;
using test::ScopedEnv;
using test::SecretServiceClient;
using test::TempDir;

constexpr const char* kSchema = "com.vexoinput.companion.Secret";
constexpr const char* kSessionCollection = "/org/freedesktop/secrets/collection/session";

SecretQuery query(std::string service, std::string account, std::string label = "Test secret") {
  return SecretQuery{std::move(service), std::move(account), std::move(label)};
}

SecretServiceClient::Attributes attributesOf(const SecretQuery& q) {
  return {{"service", q.service}, {"account", q.account}};
}

struct Keyring {
  std::unique_ptr<KeyringDaemon> daemon;
  std::string whyNot;
};

// Owns org.freedesktop.secrets and never answers: a hung keyring.
class SilentService {
 public:
  SilentService() {
    if (sd_bus_open_user(&bus_) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.secrets", 0) < 0) {
      throw std::runtime_error("cannot take org.freedesktop.secrets");
    }
  }
  ~SilentService() { sd_bus_flush_close_unref(bus_); }
  SilentService(const SilentService&) = delete;
  SilentService& operator=(const SilentService&) = delete;

 private:
  sd_bus* bus_ = nullptr;
};

// Owns the name under which gnome-keyring looks for the desktop's password
// prompter and records every call it gets (answering each with an error,
// so nothing waits on it): a store that asked the user to unlock shows here.
class RecordingPrompter {
 public:
  RecordingPrompter() {
    if (sd_bus_open_user(&bus_) < 0 ||
        sd_bus_request_name(bus_, "org.gnome.keyring.SystemPrompter", 0) < 0 ||
        sd_bus_add_filter(bus_, nullptr, &RecordingPrompter::onMessage, this) < 0) {
      throw std::runtime_error("cannot take org.gnome.keyring.SystemPrompter");
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~RecordingPrompter() {
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  RecordingPrompter(const RecordingPrompter&) = delete;
  RecordingPrompter& operator=(const RecordingPrompter&) = delete;

  int calls() const { return calls_; }

 private:
  static int onMessage(sd_bus_message* m, void* data, sd_bus_error*) {
    if (sd_bus_message_get_type(m, nullptr) == 0 ||
        !sd_bus_message_is_method_call(m, nullptr, nullptr) ||
        std::string_view(sd_bus_message_get_member(m)) == "GetAll") {
      return 0;
    }
    ++static_cast<RecordingPrompter*>(data)->calls_;
    sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "no prompts in tests");
    return 1;
  }

  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<int> calls_{0};
  std::thread thread_;
};

// One private bus for the whole suite, so that GLib's shared connection to
// the session bus, which may outlive a call by a moment, never points at a
// bus that is gone. Each test starts its own keyring (or none) on it, with
// an empty service folder so nothing is started on demand.
class SecretStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    services_ = std::make_unique<TempDir>();
    bus_ = std::make_unique<PrivateSessionBus>(services_->path());
  }
  static void TearDownTestSuite() {
    bus_.reset();
    services_.reset();
  }

  Keyring startKeyring(const std::optional<std::string>& password) {
    Keyring keyring;
    keyring.daemon = KeyringDaemon::start(home_.path(), password, keyring.whyNot);
    return keyring;
  }

  static inline std::unique_ptr<TempDir> services_;
  static inline std::unique_ptr<PrivateSessionBus> bus_;
  TempDir home_;
  std::shared_ptr<SecretStore> store_ = makeLibsecretStore();
};

TEST_F(SecretStoreTest, SavedSecretReadsBackFromOneItemOfOurSchemaInTheDefaultCollection) {
  Keyring keyring = startKeyring("pw");
  if (!keyring.daemon) GTEST_SKIP() << keyring.whyNot;
  const SecretQuery q = query("org.example.app", "sync", "Example sync key");

  EXPECT_EQ(store_->save("0123abcd", q), SecretStore::kSuccess);
  EXPECT_EQ(store_->read(q), "0123abcd");
  const SecretStore::Found found = store_->lookup(q);
  EXPECT_EQ(found.status, SecretStore::kSuccess);
  EXPECT_EQ(found.secret, "0123abcd");

  SecretServiceClient client;
  std::vector<std::string> items = client.search(attributesOf(q));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(client.secret(items[0]), "0123abcd");
  EXPECT_EQ(client.label(items[0]), "Example sync key");
  SecretServiceClient::Attributes attributes = client.attributes(items[0]);
  EXPECT_EQ(attributes["xdg:schema"], kSchema);
  EXPECT_EQ(attributes["service"], "org.example.app");
  EXPECT_EQ(attributes["account"], "sync");
  EXPECT_EQ(items[0].rfind(client.defaultCollection() + "/", 0), 0u) << items[0];
}

TEST_F(SecretStoreTest, SavingAgainUpdatesTheSameItem) {
  Keyring keyring = startKeyring("pw");
  if (!keyring.daemon) GTEST_SKIP() << keyring.whyNot;
  SecretServiceClient client;

  ASSERT_EQ(store_->save("first", query("app", "sync", "First label")), SecretStore::kSuccess);
  const std::vector<std::string> before = client.search(attributesOf(query("app", "sync")));
  ASSERT_EQ(store_->save("second", query("app", "sync", "Second label")), SecretStore::kSuccess);

  EXPECT_EQ(store_->read(query("app", "sync")), "second");
  const std::vector<std::string> after = client.search(attributesOf(query("app", "sync")));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(client.secret(after[0]), "second");
  EXPECT_EQ(client.label(after[0]), "First label");
}

TEST_F(SecretStoreTest, StoresTheBytesAndReadsThemAsRepairedText) {
  Keyring keyring = startKeyring("pw");
  if (!keyring.daemon) GTEST_SKIP() << keyring.whyNot;
  SecretServiceClient client;
  const struct {
    const char* name;
    std::string stored;
    std::string read;
  } cases[] = {
      {"empty", "", ""},
      {"unicode", "鍵🔑 e\u0301", "鍵🔑 e\u0301"},
      {"nul_inside", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"long", std::string(4096, 'f'), std::string(4096, 'f')},
      {"ill_formed", "k\xff\xe6\x97", "k\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretQuery q = query("app", c.name);
    ASSERT_EQ(store_->save(c.stored, q), SecretStore::kSuccess);
    EXPECT_EQ(store_->read(q), c.read);
    std::vector<std::string> items = client.search(attributesOf(q));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(client.secret(items[0]), c.stored);
  }
}

TEST_F(SecretStoreTest, ServicesAndAccountsKeepTheirOwnItems) {
  Keyring keyring = startKeyring("pw");
  if (!keyring.daemon) GTEST_SKIP() << keyring.whyNot;

  ASSERT_EQ(store_->save("a-sync", query("a", "sync")), SecretStore::kSuccess);
  ASSERT_EQ(store_->save("b-sync", query("b", "sync")), SecretStore::kSuccess);
  ASSERT_EQ(store_->save("a-other", query("a", "other")), SecretStore::kSuccess);

  EXPECT_EQ(store_->read(query("a", "sync")), "a-sync");
  EXPECT_EQ(store_->read(query("b", "sync")), "b-sync");
  EXPECT_EQ(store_->read(query("a", "other")), "a-other");
  EXPECT_EQ(store_->read(query("b", "other")), std::nullopt);
  EXPECT_EQ(store_->read(query("a", "Sync")), std::nullopt);
  // The keyring answered and holds no such item.
  EXPECT_EQ(store_->lookup(query("b", "other")).status, SecretStore::kItemNotFound);
  EXPECT_EQ(SecretServiceClient().search({{"xdg:schema", kSchema}}).size(), 3u);
}

TEST_F(SecretStoreTest, MatchingItemOutsideTheDefaultCollectionIsUpdatedNotDuplicated) {
  Keyring keyring = startKeyring("pw");
  if (!keyring.daemon) GTEST_SKIP() << keyring.whyNot;
  SecretServiceClient client;
  const SecretQuery q = query("app", "sync");
  SecretServiceClient::Attributes attributes = attributesOf(q);
  attributes["xdg:schema"] = kSchema;
  const std::string item = client.createItem(kSessionCollection, "Elsewhere", attributes, "old");

  ASSERT_EQ(store_->save("new", q), SecretStore::kSuccess);

  EXPECT_EQ(client.search(attributesOf(q)), std::vector<std::string>{item});
  EXPECT_EQ(client.secret(item), "new");
  EXPECT_EQ(store_->read(q), "new");
}

TEST_F(SecretStoreTest, WithoutASecretServiceNothingIsReadOrStored) {
  // No keyring runs on the suite's bus. HOME and XDG_* point at an empty
  // folder, which must stay empty: there is no fallback store.
  TempDir elsewhere;
  const ScopedEnv home("HOME", home_.path().string());
  const ScopedEnv data("XDG_DATA_HOME", (home_ / "data").string());
  const ScopedEnv config("XDG_CONFIG_HOME", (home_ / "config").string());
  const struct {
    const char* name;
    std::optional<std::string> busAddress;  // nullopt: the suite's bus
  } cases[] = {
      {"bus_without_keyring", std::nullopt},
      {"no_session_bus", "unix:path=" + (elsewhere / "missing-bus").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> bus;
    if (c.busAddress) bus.emplace("DBUS_SESSION_BUS_ADDRESS", *c.busAddress);
    EXPECT_EQ(store_->read(query("app", "sync")), std::nullopt);
    EXPECT_EQ(store_->lookup(query("app", "sync")).status, SecretStore::kNotAvailable);
    EXPECT_EQ(store_->save("0123abcd", query("app", "sync")), SecretStore::kNotAvailable);
  }
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST_F(SecretStoreTest, LockedCollectionFailsWithoutAskingToUnlock) {
  const struct {
    const char* name;
    bool restartLocked;  // else locked through the service
  } cases[] = {{"locked_through_the_service", false}, {"keyring_not_unlocked_at_login", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::string whyNot;
    auto daemon = KeyringDaemon::start(home.path(), "pw", whyNot);
    if (!daemon) GTEST_SKIP() << whyNot;
    ASSERT_EQ(store_->save("old", query("app", "sync")), SecretStore::kSuccess);
    if (c.restartLocked) {
      daemon.reset();
      daemon = KeyringDaemon::start(home.path(), std::nullopt, whyNot);
      ASSERT_TRUE(daemon) << whyNot;
    } else {
      SecretServiceClient().lock(SecretServiceClient().defaultCollection());
    }
    SecretServiceClient client;
    const std::string collection = client.defaultCollection();
    ASSERT_TRUE(client.locked(collection));
    RecordingPrompter prompter;

    EXPECT_EQ(store_->read(query("app", "sync")), std::nullopt);
    // Locked, which is not the same as absent.
    const SecretStore::Found found = store_->lookup(query("app", "sync"));
    EXPECT_EQ(found.status, SecretStore::kInteractionNotAllowed);
    EXPECT_EQ(found.secret, "");
    EXPECT_EQ(store_->save("new", query("app", "sync")), SecretStore::kInteractionNotAllowed);
    EXPECT_EQ(store_->save("new", query("app", "never-saved")),
              SecretStore::kInteractionNotAllowed);
    EXPECT_EQ(prompter.calls(), 0);
    EXPECT_TRUE(client.locked(collection));
  }
}

TEST_F(SecretStoreTest, WithoutADefaultCollectionNoneIsCreated) {
  // A fresh home started without a password has no login keyring.
  Keyring keyring = startKeyring(std::nullopt);
  if (!keyring.daemon) GTEST_SKIP() << keyring.whyNot;
  SecretServiceClient client;
  ASSERT_EQ(client.defaultCollection(), "/");
  const std::vector<std::string> collections = client.collections();

  EXPECT_EQ(store_->save("0123abcd", query("app", "sync")), SecretStore::kNoDefaultKeychain);
  EXPECT_EQ(store_->read(query("app", "sync")), std::nullopt);
  EXPECT_EQ(client.collections(), collections);
  EXPECT_EQ(client.defaultCollection(), "/");
}

TEST_F(SecretStoreTest, UnansweringServiceEndsAtTheDeadline) {
  SilentService silent;
  std::shared_ptr<SecretStore> store = makeLibsecretStore({.deadline = 300ms});

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store->read(query("app", "sync")), std::nullopt);
  EXPECT_EQ(store->lookup(query("app", "sync")).status, SecretStore::kNotAvailable);
  EXPECT_EQ(store->save("0123abcd", query("app", "sync")), SecretStore::kNotAvailable);
  // Well before D-Bus's own 25-second reply timeout: the deadline ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(SecretStoreTest, CallsFromManyThreadsDoNotMix) {
  Keyring keyring = startKeyring("pw");
  if (!keyring.daemon) GTEST_SKIP() << keyring.whyNot;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        const SecretQuery q = query("app", "thread-" + std::to_string(t));
        const std::string value = std::to_string(t) + ":" + std::to_string(round);
        if (store_->save(value, q) != SecretStore::kSuccess || store_->read(q) != value) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(SecretServiceClient().search({{"service", "app"}}).size(), 4u);
}

}  // namespace
}  // namespace vexo
