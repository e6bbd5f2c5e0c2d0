// The sync section in a real (offscreen) window: what its rows show, when
// the credentials reach the keyring and the settings, and what "Sync now"
// and the switch start, with the real library status over counting syncs.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/SectionTestApplication.h"
#include "app/SyncSection.h"
#include "app/VerbatimCheck.h"
#include "foundation/InterfaceLanguage.h"
#include "kit/MemorySecretStore.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "library/sync/LibraryCloud.h"
#include "library/LibraryOperations.h"
#include "library/LibraryStatus.h"
#include "library/sync/SyncKeychain.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "support/File.h"
#include "support/SerialQueue.h"

namespace vexo {
namespace {

const std::string kKey(64, 'a');
const std::string kOtherKey = std::string(63, 'b') + "c";
const std::string kAddress = "https://sync.example.org/vexo/";
const std::string kKeyFailure = "Cannot save the sync key in the keyring.";

// Learned syncs that count their runs; one may be held open to see the
// section while a run is in progress.
class CountingSyncs {
 public:
  LibraryStatus::Syncs syncs() {
    return LibraryStatus::Syncs{
        .resource = [](const std::vector<LibraryResolution>&, bool, std::stop_token) {},
        .learned =
            [this](bool, std::stop_token) {
              ++runs;
              std::unique_lock lock(mutex_);
              released_.wait(lock, [this] { return !held_; });
              return true;
            },
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }

  std::atomic<int> runs{0};

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

class SyncSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::sectionTestApplication();
    UserDefaults::setStandard(defaults_);
    SecretStore::setStandard(secrets_);
  }
  void TearDown() override {
    window_.reset();
    syncs_.release();
    // Lets a run still on a worker come back before the status goes.
    (void)QTest::qWaitFor([&] { return !status_.busy.get(); }, 5000);
    SecretStore::setStandard(nullptr);
    UserDefaults::setStandard(nullptr);
  }

  // The section in an active window, beside a field that takes the focus
  // when the user clicks elsewhere.
  SyncSection& show(bool serverSync = true, bool withSyncFolder = true) {
    SyncSection::Environment environment;
    environment.status = &status_;
    environment.serverSyncEnabled = serverSync;
    environment.readInBackground = readInBackground_;
    const std::filesystem::path data = dir_.path();
    environment.currentInstallation = [data, withSyncFolder]() -> std::optional<RimeInstallation> {
      RimeInstallation installation("Fcitx5", data, true);
      installation.syncDirectory.reset();
      if (withSyncFolder) installation.syncDirectory = data / "sync";
      return installation;
    };
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    elsewhere_ = new QLineEdit(window_.get());
    layout->addWidget(elsewhere_);
    section_ = new SyncSection(std::move(environment), window_.get());
    layout->addWidget(section_);
    window_->show();
    window_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    return *section_;
  }

  template <class T>
  T* child(const char* name) const {
    T* found = section_->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }
  QLineEdit* endpoint() const { return child<QLineEdit>("server-url"); }
  QLineEdit* key() const { return child<QLineEdit>("sync-key"); }
  QPushButton* syncNow() const { return child<QPushButton>("sync-now"); }

  // Focuses `field`, replaces its text keystroke by keystroke, and stays.
  static void type(QLineEdit* field, const std::string& text) {
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    // QTest types ASCII keys only; other characters come as an input
    // method commits them.
    for (const QChar c : QString::fromStdString(text)) {
      if (c.unicode() < 0x80) {
        QTest::keyClick(field, c.toLatin1());
      } else {
        field->insert(c);
      }
    }
  }
  void clickElsewhere() { elsewhere_->setFocus(); }
  void selectServer() { child<QComboBox>("learned-sync-service")->setCurrentIndex(1); }

  std::optional<std::string> storedKey() const {
    auto item = secrets_->item(SyncKeychain::query().service, "sync");
    if (!item) return std::nullopt;
    return item->secret;
  }

  // The texts of the status lines, top to bottom.
  std::vector<std::string> statusLines() const {
    std::vector<std::string> lines;
    auto* box = child<QWidget>("status-lines");
    if (!box->isVisible()) return lines;
    for (QLabel* label : box->findChildren<QLabel*>()) lines.push_back(label->text().toStdString());
    return lines;
  }

  // Runs what workers posted back until nothing is in progress.
  void settle() {
    QTest::qWait(20);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !status_.busy.get(); }, 5000));
  }

  test::EnglishInterface english_;
  ScopedMainQueue queue_{test::sectionTestQueue()};
  test::TempDir dir_;
  std::shared_ptr<UserDefaults> defaults_ = makeMemoryUserDefaults();
  std::shared_ptr<test::MemorySecretStore> secrets_ = std::make_shared<test::MemorySecretStore>();
  CountingSyncs syncs_;
  LibraryOperations operations_;
  LibraryStatus status_{&operations_, syncs_.syncs()};
  std::unique_ptr<QWidget> window_;
  QLineEdit* elsewhere_ = nullptr;
  SyncSection* section_ = nullptr;
  // Empty: the sections read the keyring on the main thread.
  std::function<void(std::function<void()>)> readInBackground_;
};

// A keyring that answers late: each look-up reads the store at once and
// hands its answer back only once let through.
class SlowKeyring final : public SecretStore {
 public:
  explicit SlowKeyring(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}
  ~SlowKeyring() override { letThrough(); }

  Found lookup(const SecretQuery& query) override {
    Found found = store_->lookup(query);
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    // Bounded: a section that waited on the keyring would hang the test.
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    return found;
  }
  Status save(std::string_view secret, const SecretQuery& query) override { return store_->save(secret, query); }

  void hold() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void letThrough() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::shared_ptr<SecretStore> store_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int asked_ = 0;
};

TEST_F(SyncSectionTest, WithoutServerSyncOnlyTheCloudRowsShowAndTheKeyIsNeverRead) {
  test::ScopedEnv lang("LANG", "en_US.UTF-8");
  test::ScopedEnv lcAll("LC_ALL", std::nullopt);
  test::ScopedEnv zone("TZ", "UTC");
  InterfaceLanguage(InterfaceLanguage::english).apply();
  defaults_->setString("learnedSyncService", "server");
  show(/*serverSync=*/false);

  EXPECT_FALSE(child<QComboBox>("learned-sync-service")->isVisible());
  EXPECT_FALSE(endpoint()->isVisible());
  EXPECT_FALSE(key()->isVisible());
  EXPECT_TRUE(child<QLineEdit>("webdav-address")->isVisible());
  EXPECT_TRUE(syncNow()->isEnabled());
  for (const SecretQuery& query : secrets_->reads()) EXPECT_NE(query.account, "sync");
  EXPECT_FALSE(defaults_->contains("server"));

  // No sync recorded: no row at all; once the cloud sync succeeded, its time
  // (abbreviated date, standard time).
  EXPECT_FALSE(child<QWidget>("last-sync")->isVisible());
  defaults_->setDouble("cloud-success-learned", 1.7e9);
  EXPECT_TRUE(QTest::qWaitFor([&] { return child<QWidget>("last-sync")->isVisible(); }, 2000));
  EXPECT_EQ(child<QLabel>("last-sync-value")->text().toStdString(), "Nov 14, 2023, 10:13:20\u202fPM");

  // The conflict and its answers show while sync is on.
  status_.conflict.set(LibraryConflict("default.custom.yaml", "user:1", "user:2"));
  EXPECT_TRUE(child<QLabel>("conflict")->isVisible());
  EXPECT_EQ(child<QLabel>("conflict")->text().toStdString(), "Both devices changed default.custom.yaml.");
  child<QCheckBox>("sync-enabled")->setChecked(false);
  EXPECT_FALSE(child<QLabel>("conflict")->isVisible());
  EXPECT_FALSE(syncNow()->isEnabled());
  EXPECT_EQ(defaults_->boolValue(LibraryCloud::kEnabledKey), false);
  for (const SecretQuery& query : secrets_->saves()) EXPECT_NE(query.account, "sync");
}

TEST_F(SyncSectionTest, SyncNowFollowsTheCredentialRulesAndLeavingTheFieldsSavesOnlyValidOnes) {
  const struct {
    std::string address;
    std::string key;
    bool valid;
  } cases[] = {
      {"https://sync.example.org/vexo/", kKey, true},
      {"https://sync.example.org/vexo/", std::string(64, 'A'), false},
      {"https://sync.example.org/vexo/", std::string(63, 'a'), false},
      {"http://localhost:8080/", kKey, true},
      {"http://127.0.0.1/", kKey, true},
      {"http://[::1]:8080/", kKey, true},
      {"http://sync.example.org/", kKey, false},
      {"https://user:pw@sync.example.org/", kKey, false},
      {"https://sync.example.org/?a=1", kKey, false},
      {"https://sync.example.org/#top", kKey, false},
      {"sync.example.org", kKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.key);
    secrets_ = std::make_shared<test::MemorySecretStore>();
    SecretStore::setStandard(secrets_);
    defaults_->remove("server");
    show();
    selectServer();
    type(endpoint(), c.address);
    type(key(), c.key);
    EXPECT_EQ(syncNow()->isEnabled(), c.valid);
    clickElsewhere();
    EXPECT_EQ(storedKey(), c.valid ? std::optional(c.key) : std::nullopt);
    EXPECT_EQ(defaults_->string("server"), c.valid ? std::optional(c.address) : std::optional(std::string()));
  }
}

TEST_F(SyncSectionTest, AddressIsStoredOnlyWithTheKeyWhenTheUserConfirms) {
  defaults_->setString("server", kAddress);
  ASSERT_EQ(secrets_->save(kKey, SyncKeychain::query()), SecretStore::kSuccess);
  std::vector<std::string> written;
  Subscription watch = defaults_->observe([&](const std::string& changed) {
    if (changed == "server") written.push_back(defaults_->string("server").value_or(""));
  });
  show();
  selectServer();
  EXPECT_EQ(key()->text().toStdString(), kKey);

  // Every prefix of the new host is a valid address for the saved key: none
  // may be stored while the user types, nor when the focus only moves on
  // to the key field.
  type(endpoint(), "https://other.example.net/");
  key()->setFocus();
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(defaults_->string("server"), kAddress);

  QTest::keyClick(key(), Qt::Key_Return);
  EXPECT_EQ(written, std::vector<std::string>{"https://other.example.net/"});
  EXPECT_EQ(storedKey(), kKey);

  // Return in the address field confirms too.
  type(endpoint(), "https://third.example.net/");
  EXPECT_EQ(written.size(), 1u);
  QTest::keyClick(endpoint(), Qt::Key_Return);
  EXPECT_EQ(defaults_->string("server"), "https://third.example.net/");
}

TEST_F(SyncSectionTest, SyncNowSavesTheTypedKeyAndAddressThenSyncs) {
  show();
  selectServer();
  type(endpoint(), kAddress);
  type(key(), kKey);
  QTest::mouseClick(syncNow(), Qt::LeftButton);
  EXPECT_EQ(storedKey(), kKey);
  EXPECT_EQ(defaults_->string("server"), kAddress);
  settle();
  EXPECT_EQ(syncs_.runs, 1);
}

TEST_F(SyncSectionTest, SyncNowAfterAFailedKeySaveRunsNoSyncAndKeepsTheError) {
  show();
  selectServer();
  secrets_->failWith(SecretStore::kInteractionNotAllowed);
  type(endpoint(), kAddress);
  type(key(), kKey);
  clickElsewhere();
  EXPECT_EQ(status_.learnedMessage.get(), kKeyFailure);
  EXPECT_EQ(statusLines(), std::vector<std::string>{kKeyFailure});
  EXPECT_FALSE(defaults_->string("server").value_or("").starts_with("https://sync"));

  QTest::mouseClick(syncNow(), Qt::LeftButton);
  settle();
  EXPECT_EQ(syncs_.runs, 0);
  EXPECT_EQ(status_.learnedMessage.get(), kKeyFailure);

  // The keyring works again: the same press saves the key, then syncs.
  secrets_->failWith(SecretStore::kSuccess);
  QTest::mouseClick(syncNow(), Qt::LeftButton);
  settle();
  EXPECT_EQ(storedKey(), kKey);
  EXPECT_EQ(syncs_.runs, 1);
  EXPECT_EQ(status_.learnedMessage.get(), "");
}

TEST_F(SyncSectionTest, ErasingTheSavedKeySavesItEmptyOnLeavingTheField) {
  defaults_->setString("server", kAddress);
  ASSERT_EQ(secrets_->save(kKey, SyncKeychain::query()), SecretStore::kSuccess);
  show();
  selectServer();
  key()->setFocus();
  key()->selectAll();
  QTest::keyClick(key(), Qt::Key_Backspace);
  // Moving straight to the address field saves the erased key, nothing else.
  endpoint()->setFocus();
  EXPECT_EQ(storedKey(), "");
  EXPECT_FALSE(syncNow()->isEnabled());

  // A failed erase says so and tries again on the next leave.
  type(key(), kOtherKey);
  clickElsewhere();
  ASSERT_EQ(storedKey(), kOtherKey);
  secrets_->failWith(SecretStore::kNotAvailable);
  key()->setFocus();
  key()->selectAll();
  QTest::keyClick(key(), Qt::Key_Backspace);
  clickElsewhere();
  EXPECT_EQ(status_.learnedMessage.get(), kKeyFailure);
  secrets_->failWith(SecretStore::kSuccess);
  key()->setFocus();
  clickElsewhere();
  EXPECT_EQ(storedKey(), "");
}

TEST_F(SyncSectionTest, ReloadingKeepsAnUnsavedEditAndTakesTheStoredKeyOtherwise) {
  defaults_->setString("server", kAddress);
  ASSERT_EQ(secrets_->save(kKey, SyncKeychain::query()), SecretStore::kSuccess);
  SyncSection& section = show();
  selectServer();

  // No edit: the field follows the keyring.
  ASSERT_EQ(secrets_->save(kOtherKey, SyncKeychain::query()), SecretStore::kSuccess);
  section.reloadSyncKey();
  EXPECT_EQ(key()->text().toStdString(), kOtherKey);

  // An edit survives, and is saved later because it differs from the new key.
  const std::string typed(64, 'd');
  type(key(), typed);
  ASSERT_EQ(secrets_->save(kKey, SyncKeychain::query()), SecretStore::kSuccess);
  section.reloadSyncKey();
  EXPECT_EQ(key()->text().toStdString(), typed);
  EXPECT_EQ(storedKey(), kKey);
  clickElsewhere();
  EXPECT_EQ(storedKey(), typed);
}

// The keyring read on a worker: the window is built without waiting for
// it, and its answers fill the fields when they come, unless the user has
// saved a newer secret meanwhile. A section gone before the answer takes
// none.
TEST_F(SyncSectionTest, SecretsReadOffTheMainThreadFillTheFieldsWithoutUndoingASave) {
  defaults_->setString("server", kAddress);
  ASSERT_EQ(secrets_->save(kKey, SyncKeychain::query()), SecretStore::kSuccess);
  ASSERT_EQ(secrets_->save("stored password", LibraryCloud::passwordQuery()), SecretStore::kSuccess);
  auto keyring = std::make_shared<SlowKeyring>(secrets_);
  SecretStore::setStandard(keyring);
  SerialQueue worker("test.keyring");
  readInBackground_ = [&worker](std::function<void()> read) { worker.post(std::move(read)); };
  const auto password = [&] { return child<QLineEdit>("webdav-password"); };

  SyncSection& section = show();
  selectServer();
  EXPECT_EQ(key()->text().toStdString(), "") << "the window waited for the keyring";
  EXPECT_FALSE(child<QLabel>("sync-key-note")->isVisible()) << "a read under way is no failure";
  keyring->letThrough();
  ASSERT_TRUE(QTest::qWaitFor([&] { return key()->text().toStdString() == kKey; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return password()->text().toStdString() == "stored password"; }, 5000));
  EXPECT_TRUE(syncNow()->isEnabled());

  // Back in the application: the keyring is read again, and while it
  // answers the user types a new key and confirms it.
  keyring->hold();
  const int asked = keyring->asked();
  section.reloadSyncKey();
  ASSERT_TRUE(QTest::qWaitFor([&] { return keyring->asked() > asked; }, 5000));
  type(key(), kOtherKey);
  clickElsewhere();
  ASSERT_EQ(storedKey(), kOtherKey);
  keyring->letThrough();
  worker.sync([] {});
  settle();
  EXPECT_EQ(key()->text().toStdString(), kOtherKey) << "an answer older than the save replaced it";
  EXPECT_EQ(storedKey(), kOtherKey);

  // The window goes (a new language) while the keyring answers.
  keyring->hold();
  section.reloadWebDavPassword();
  window_.reset();
  keyring->letThrough();
  worker.sync([] {});
  settle();
}

TEST_F(SyncSectionTest, StatusLinesAreSortedWithoutDuplicatesAndClearedBySwitchingService) {
  show();
  status_.learnedMessage.set("b line");
  status_.resourceMessage.set("a line");
  EXPECT_EQ(statusLines(), (std::vector<std::string>{"a line", "b line"}));
  status_.resourceMessage.set("b line");
  EXPECT_EQ(statusLines(), std::vector<std::string>{"b line"});

  selectServer();
  EXPECT_EQ(status_.learnedMessage.get(), "");
  EXPECT_EQ(status_.resourceMessage.get(), "");
  EXPECT_TRUE(statusLines().empty());
  EXPECT_EQ(defaults_->string("learnedSyncService"), "server");
}

// A status line is worded when its sync ends; a language chosen since (the
// form is built anew) shows it in that language at once, its file name kept,
// and words that are no text of ours (a server's) as they are.
TEST_F(SyncSectionTest, StatusLinesFollowALanguageChosenAfterTheyWereWorded) {
  show(/*serverSync=*/false);
  status_.learnedMessage.set("Enter your WebDAV address under Sync to start syncing.");
  status_.resourceMessage.set("Cannot read the sync folder from /home/me/sync");
  InterfaceLanguage(InterfaceLanguage::simplified).apply();
  show(/*serverSync=*/false);
  EXPECT_EQ(statusLines(), (std::vector<std::string>{"无法从 /home/me/sync 读取同步文件夹",
                                                     "请在“同步”中填写你的 WebDAV 地址以开始同步。"}));
  InterfaceLanguage(InterfaceLanguage::traditional).apply();
  show(/*serverSync=*/false);
  EXPECT_EQ(statusLines(), (std::vector<std::string>{"無法從 /home/me/sync 讀取同步資料夾",
                                                     "請在「同步」中填寫你的 WebDAV 位址以開始同步。"}));
  status_.resourceMessage.set("quota exceeded for user me");
  EXPECT_EQ(statusLines(), (std::vector<std::string>{"quota exceeded for user me",
                                                     "請在「同步」中填寫你的 WebDAV 位址以開始同步。"}));
}

// The status lines and the conflict name the user's files: shown as written.
TEST_F(SyncSectionTest, StatusLinesAndTheConflictShowFileNamesAsWritten) {
  show(/*serverSync=*/false);
  const std::string path = std::string(test::kTaggedFolder) + "/default.custom.yaml";
  status_.learnedMessage.set("Cannot read " + path + ".");
  status_.conflict.set(LibraryConflict(path, "user:1", "user:2"));
  EXPECT_EQ(statusLines(), std::vector<std::string>{"Cannot read " + path + "."});
  auto* conflict = child<QLabel>("conflict");
  EXPECT_EQ(conflict->text().toStdString(), "Both devices changed " + path + ".");
  for (QLabel* label : section_->findChildren<QLabel*>()) {
    EXPECT_TRUE(test::showsVerbatim(*label)) << label->text().toStdString();
  }
}

TEST_F(SyncSectionTest, ARunInProgressDisablesSyncNowAndTheConflictAnswers) {
  show(/*serverSync=*/false);
  status_.conflict.set(LibraryConflict("default.custom.yaml", "user:1", std::nullopt));
  syncs_.hold();
  QTest::mouseClick(syncNow(), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status_.busy.get(); }, 5000));
  EXPECT_FALSE(syncNow()->isEnabled());
  EXPECT_TRUE(child<QProgressBar>("sync-busy")->isVisible());
  EXPECT_FALSE(child<QPushButton>("keep-local-copy")->isEnabled());
  EXPECT_FALSE(child<QPushButton>("use-cloud-copy")->isEnabled());
  syncs_.release();
  settle();
  EXPECT_TRUE(syncNow()->isEnabled());
  EXPECT_FALSE(child<QProgressBar>("sync-busy")->isVisible());
  EXPECT_TRUE(child<QPushButton>("keep-local-copy")->isEnabled());
}

TEST_F(SyncSectionTest, TurningSyncOnSyncsAndTurningItOffDoesNot) {
  defaults_->setBool(LibraryCloud::kEnabledKey, false);
  show(/*serverSync=*/false);
  auto* toggle = child<QCheckBox>("sync-enabled");
  EXPECT_FALSE(toggle->isChecked());
  toggle->setChecked(true);
  settle();
  EXPECT_EQ(syncs_.runs, 1);
  EXPECT_EQ(defaults_->boolValue(LibraryCloud::kEnabledKey), true);
  toggle->setChecked(false);
  settle();
  EXPECT_EQ(syncs_.runs, 1);
}

TEST_F(SyncSectionTest, WithoutASyncFolderTheServerCannotSyncAndShowsNoLastSync) {
  show(/*serverSync=*/true, /*withSyncFolder=*/false);
  selectServer();
  type(endpoint(), kAddress);
  type(key(), kKey);
  EXPECT_FALSE(syncNow()->isEnabled());
  EXPECT_FALSE(child<QWidget>("last-sync")->isVisible());
  clickElsewhere();
  EXPECT_EQ(storedKey(), std::nullopt);
}

TEST_F(SyncSectionTest, ServerLastSyncIsReadUnderTheStateKeyOfTheTypedCredentials) {
  show();
  selectServer();
  type(endpoint(), kAddress);
  type(key(), kKey);
  const std::optional<DictionarySync> sync = section_->makeDictionarySync();
  ASSERT_TRUE(sync);
  EXPECT_EQ(sync->root, dir_.path() / "sync");
  EXPECT_FALSE(child<QWidget>("last-sync")->isVisible());
  defaults_->setDouble(sync->stateKey() + "-last-success", 1.7e9);
  EXPECT_TRUE(QTest::qWaitFor([&] { return child<QWidget>("last-sync")->isVisible(); }, 2000));
  // Another key is another server state, with no sync recorded yet.
  type(key(), kOtherKey);
  EXPECT_FALSE(child<QWidget>("last-sync")->isVisible());
}

TEST_F(SyncSectionTest, WebDAVCredentialsAreStoredOnConfirmationWithThePasswordInTheKeyring) {
  show();
  auto* address = child<QLineEdit>("webdav-address");
  auto* user = child<QLineEdit>("webdav-user");
  auto* password = child<QLineEdit>("webdav-password");
  type(address, "https://dav.example.org/remote.php/dav/files/me/");
  type(user, "me");
  type(password, "hunter2");
  EXPECT_FALSE(defaults_->contains(LibraryCloud::kAddressKey));
  EXPECT_FALSE(defaults_->contains(LibraryCloud::kUserKey));
  clickElsewhere();
  EXPECT_EQ(defaults_->string(LibraryCloud::kAddressKey), "https://dav.example.org/remote.php/dav/files/me/");
  EXPECT_EQ(defaults_->string(LibraryCloud::kUserKey), "me");
  const SecretQuery query = LibraryCloud::passwordQuery();
  ASSERT_TRUE(secrets_->item(query.service, query.account));
  EXPECT_EQ(secrets_->item(query.service, query.account)->secret, "hunter2");

  // A password the keyring refuses keeps the new address away from the old
  // password, and "Sync now" does not sync.
  secrets_->failWith(SecretStore::kAuthFailed);
  type(address, "https://elsewhere.example.org/");
  type(password, "new password");
  QTest::mouseClick(syncNow(), Qt::LeftButton);
  settle();
  EXPECT_EQ(defaults_->string(LibraryCloud::kAddressKey), "https://dav.example.org/remote.php/dav/files/me/");
  EXPECT_EQ(status_.learnedMessage.get(), "Cannot save the WebDAV password.");
  EXPECT_EQ(syncs_.runs, 0);
}

TEST_F(SyncSectionTest, NoSecretIsEverWrittenToTheSettingsFile) {
  const std::filesystem::path file = dir_ / "settings.json";
  defaults_ = makeFileUserDefaults(file);
  UserDefaults::setStandard(defaults_);
  show();
  type(child<QLineEdit>("webdav-address"), "https://dav.example.org/");
  type(child<QLineEdit>("webdav-password"), "dav-secret-password");
  clickElsewhere();
  selectServer();
  type(endpoint(), kAddress);
  type(key(), kKey);
  QTest::mouseClick(syncNow(), Qt::LeftButton);
  settle();
  ASSERT_EQ(storedKey(), kKey);

  const std::string settings = test::readAll(file);
  EXPECT_NE(settings.find("https://dav.example.org/"), std::string::npos) << settings;
  EXPECT_NE(settings.find(kAddress), std::string::npos) << settings;
  EXPECT_EQ(settings.find(kKey), std::string::npos) << settings;
  EXPECT_EQ(settings.find("dav-secret-password"), std::string::npos) << settings;
}

// A WebDAV address with a user name or password in it is refused as typed:
// "Sync now" is off, confirming stores nothing and says why, and the
// settings file never sees the secret. An "@" in the path is no user name.
TEST_F(SyncSectionTest, AWebDAVAddressHoldingCredentialsIsRefused) {
  const std::string refusal = "Enter the user name and password in their own fields, not in the WebDAV address.";
  const struct {
    std::string address;
    bool refused;
  } cases[] = {
      {"https://me:s3cret@dav.example.org/dav/", true},
      {"https://me@dav.example.org/dav/", true},
      {"https://me:s3cr\xC3\xA9t@dav.example.org/", true},  // no URL by the strict rules, still a secret
      {"me:s3cret@dav.example.org/dav/", true},
      // A "/", "?" or "#" in the password: no URL, still a secret.
      {"https://me:s3/cret@dav.example.org/", true},
      {"https://me:s3?cret@dav.example.org/", true},
      {"https://me:s3#cret@dav.example.org/", true},
      {"https://dav.example.org/remote.php/dav/files/me@example.org/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const std::filesystem::path file = dir_ / "settings.json";
    std::filesystem::remove(file);
    defaults_ = makeFileUserDefaults(file);
    UserDefaults::setStandard(defaults_);
    defaults_->setString(LibraryCloud::kUserKey, "me");
    status_.learnedMessage.set("");
    show(/*serverSync=*/false);
    type(child<QLineEdit>("webdav-address"), c.address);
    type(child<QLineEdit>("webdav-password"), "pw");
    EXPECT_EQ(syncNow()->isEnabled(), !c.refused);
    clickElsewhere();
    EXPECT_EQ(defaults_->string(LibraryCloud::kAddressKey), c.refused ? std::nullopt : std::optional(c.address));
    EXPECT_EQ(status_.learnedMessage.get(), c.refused ? refusal : "");
    const std::string settings = test::readAll(file);
    EXPECT_EQ(settings.find("s3cr"), std::string::npos) << settings;
    QTest::mouseClick(syncNow(), Qt::LeftButton);
    settle();
  }
  EXPECT_EQ(syncs_.runs, 1) << "only the address without credentials syncs";
}

// A keyring that is locked or does not answer is no empty secret: each
// secret field says so and stays empty, and nothing is stored from it
// unless the user types a new secret and confirms it.
TEST_F(SyncSectionTest, AKeyringThatCannotAnswerIsSaidAndNothingUnreadIsSavedOver) {
  const std::string passwordLocked = "The keyring holding the WebDAV password is locked. Unlock it to sync.";
  const std::string passwordAway =
      "No keyring answered, so the WebDAV password cannot be read. Start your desktop's keyring (Secret "
      "Service) to sync.";
  const std::string keyLocked = "The keyring holding the sync key is locked. Unlock it to sync.";
  const std::string keyAway =
      "No keyring answered, so the sync key cannot be read. Start your desktop's keyring (Secret Service) to "
      "sync.";
  const struct {
    SecretStore::Status status;
    std::string password;
    std::string key;
  } cases[] = {
      {SecretStore::kInteractionNotAllowed, passwordLocked, keyLocked},
      {SecretStore::kNotAvailable, passwordAway, keyAway},
      {SecretStore::kInternalError, passwordAway, keyAway},
  };
  const SecretQuery passwordQuery = LibraryCloud::passwordQuery();
  const auto storedPassword = [&]() -> std::optional<std::string> {
    auto item = secrets_->item(passwordQuery.service, passwordQuery.account);
    if (!item) return std::nullopt;
    return item->secret;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    secrets_ = std::make_shared<test::MemorySecretStore>();
    SecretStore::setStandard(secrets_);
    ASSERT_EQ(secrets_->save("stored password", passwordQuery), SecretStore::kSuccess);
    ASSERT_EQ(secrets_->save(kKey, SyncKeychain::query()), SecretStore::kSuccess);
    defaults_->setString("learnedSyncService", "icloud");
    defaults_->setString(LibraryCloud::kAddressKey, "https://dav.example.org/dav/");
    defaults_->setString("server", kAddress);
    secrets_->failWith(c.status);
    SyncSection& section = show();

    auto* password = child<QLineEdit>("webdav-password");
    auto* passwordNote = child<QLabel>("webdav-password-note");
    EXPECT_EQ(password->text().toStdString(), "");
    EXPECT_TRUE(passwordNote->isVisible());
    EXPECT_EQ(passwordNote->text().toStdString(), c.password);
    // Confirming the other fields stores them, and nothing from the empty
    // password field.
    type(child<QLineEdit>("webdav-address"), "https://dav.example.org/other/");
    clickElsewhere();
    EXPECT_EQ(defaults_->string(LibraryCloud::kAddressKey), "https://dav.example.org/other/");
    EXPECT_EQ(secrets_->saves().size(), 2u);
    EXPECT_EQ(status_.learnedMessage.get(), "");
    // Once the keyring answers, a password typed and confirmed is stored.
    secrets_->failWith(SecretStore::kSuccess);
    type(password, "new password");
    clickElsewhere();
    EXPECT_EQ(storedPassword(), "new password");
    EXPECT_FALSE(passwordNote->isVisible());

    secrets_->failWith(c.status);
    section.reloadSyncKey();
    selectServer();
    auto* keyNote = child<QLabel>("sync-key-note");
    EXPECT_EQ(key()->text().toStdString(), "");
    EXPECT_TRUE(keyNote->isVisible());
    EXPECT_EQ(keyNote->text().toStdString(), c.key);
    type(endpoint(), "https://sync.example.org/other/");
    clickElsewhere();
    EXPECT_EQ(storedKey(), kKey);
    // The keyring unlocked while the application was in the background:
    // coming back shows what it holds.
    secrets_->failWith(SecretStore::kSuccess);
    section.reloadSyncKey();
    EXPECT_EQ(key()->text().toStdString(), kKey);
    EXPECT_FALSE(keyNote->isVisible());
    EXPECT_TRUE(syncNow()->isEnabled());
  }
}

// A password read before the keyring locked stays in its field; one unread
// at first is taken up once the keyring answers, unless the user typed one.
TEST_F(SyncSectionTest, TheWebDAVPasswordIsTakenUpWhenTheKeyringAnswersAgain) {
  ASSERT_EQ(secrets_->save("stored password", LibraryCloud::passwordQuery()), SecretStore::kSuccess);
  secrets_->failWith(SecretStore::kInteractionNotAllowed);
  SyncSection& section = show(/*serverSync=*/false);
  auto* password = child<QLineEdit>("webdav-password");
  auto* note = child<QLabel>("webdav-password-note");
  ASSERT_EQ(password->text().toStdString(), "");

  secrets_->failWith(SecretStore::kSuccess);
  section.reloadWebDavPassword();
  EXPECT_EQ(password->text().toStdString(), "stored password");
  EXPECT_FALSE(note->isVisible());

  secrets_->failWith(SecretStore::kNotAvailable);
  section.reloadWebDavPassword();
  EXPECT_EQ(password->text().toStdString(), "stored password");
  EXPECT_TRUE(note->isVisible());

  // An edit typed meanwhile survives the keyring's answer.
  type(password, "typed");
  secrets_->failWith(SecretStore::kSuccess);
  section.reloadWebDavPassword();
  EXPECT_EQ(password->text().toStdString(), "typed");
  EXPECT_FALSE(note->isVisible());
}

TEST_F(SyncSectionTest, TextsComeFromTheInterfaceLanguageWhenBuilt) {
  InterfaceLanguage(InterfaceLanguage::traditional).apply();
  show();
  EXPECT_EQ(section_->title().toStdString(), "\xE5\x90\x8C\xE6\xAD\xA5");                   // 同步
  EXPECT_EQ(syncNow()->text().toStdString(), "\xE7\xAB\x8B\xE5\x8D\xB3\xE5\x90\x8C\xE6\xAD\xA5");  // 立即同步
  EXPECT_EQ(child<QComboBox>("learned-sync-service")->itemText(1).toStdString(),
            "\xE4\xBC\xBA\xE6\x9C\x8D\xE5\x99\xA8");  // 伺服器
  secrets_->failWith(SecretStore::kNotAvailable);
  selectServer();
  type(endpoint(), kAddress);
  type(key(), kKey);
  clickElsewhere();
  // 無法將同步密鑰儲存到密鑰圈。
  EXPECT_EQ(status_.learnedMessage.get(),
            "\xE7\x84\xA1\xE6\xB3\x95\xE5\xB0\x87\xE5\x90\x8C\xE6\xAD\xA5\xE5\xAF\x86\xE9\x91\xB0"
            "\xE5\x84\xB2\xE5\xAD\x98\xE5\x88\xB0\xE5\xAF\x86\xE9\x91\xB0\xE5\x9C\x88\xE3\x80\x82");
}

}  // namespace
}  // namespace vexo
