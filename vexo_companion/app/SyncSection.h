// The settings form's sync section: the sync switch, "Sync now", the last
// successful sync, the conflict and its two answers, the choice between the
// cloud store (WebDAV on Linux) and the sync server, their credentials, and
// the status lines of the library status.
//
// Credentials: the sync key and the WebDAV password live only in the
// SecretStore; the addresses and the WebDAV user name in the user defaults.
// What the fields hold is stored only when the user confirms it: Return in a
// field, focus leaving the field group, or "Sync now". An address is stored
// together with its secret, never on a keystroke, so that a sync never sends
// a saved secret to a half-typed host. When a secret cannot be saved, its
// address is not stored either, the failure shows in the learned-words
// status line and "Sync now" runs no sync (one that succeeded would clear
// the message while the typed key was never saved). A WebDAV address that
// holds a user name or password ("https://me:secret@host/") is refused the
// same way, and "Sync now" is off while it is typed: the settings file never
// holds a secret. A keyring that is locked or does not answer is said under
// the secret's field, which then stays empty and stores only what the user
// types into it.
#pragma once

#include <QGroupBox>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/RimeInstallation.h"
#include "library/sync/DictionarySync.h"
#include "library/sync/LearnedSyncService.h"
#include "platform/SecretStore.h"
#include "support/Subscription.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace vexo {

class LibraryStatus;

// Main thread only.
class SyncSection : public QGroupBox {
  Q_OBJECT

 public:
  // What the section works with; each empty member means the application's.
  struct Environment {
    // null: LibraryStatus::shared().
    LibraryStatus* status = nullptr;
    // none: LearnedSyncService::serverSyncEnabled().
    std::optional<bool> serverSyncEnabled;
    // The installation the form shows; null: the one named by the
    // "rimeInstallation" setting, else the first detected.
    std::function<std::optional<RimeInstallation>()> currentInstallation;
    // Runs a keyring read on a worker; its answer comes back through the
    // main queue. Empty: the keyring is read on the main thread, which
    // then waits for its answer.
    std::function<void(std::function<void()>)> readInBackground;
  };

  explicit SyncSection(QWidget* parent = nullptr);
  explicit SyncSection(Environment environment, QWidget* parent = nullptr);
  ~SyncSection() override;

  // The application became active: takes up a key changed elsewhere, keeping
  // an unsaved edit in the field. Also run by the section itself on
  // activation. A keyring that is locked or does not answer changes neither
  // the field nor the saved key, and is said under the field. With a
  // worker (Environment::readInBackground) the answer lands later; until
  // then the secret counts as unread, and an answer older than a save the
  // user confirmed meanwhile is dropped.
  void reloadSyncKey();
  // The same for the WebDAV password (a keyring unlocked since, say).
  void reloadWebDavPassword();

  // The server sync built from the fields as typed (saved or not); none
  // when the address is no URL or there is no sync folder.
  std::optional<DictionarySync> makeDictionarySync() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  enum class Field { none, endpoint, key, davAddress, davUser, davPassword };

  enum class Secret { syncKey, davPassword };

  void build();
  void loadCredentials();
  // Asks the keyring for `which`; takeUpSecret() shows the answer.
  void readSecret(Secret which);
  void takeUpSecret(Secret which, const SecretStore::Found& found, std::uint64_t read, const std::string& savedBefore);
  LearnedSyncService service() const;
  bool serverSelected() const;
  Field fieldOf(const QObject* widget) const;
  void focusLeft(Field from, Field to);
  // Both return false only when a secret could not be stored.
  bool saveCredentials();
  bool saveDavCredentials();
  void syncNow();
  void syncEnabledChanged(bool enabled);
  void serviceChanged();
  void reportSaveFailure(const std::string& message);
  void refresh();
  void refreshLastSync();
  void refreshStatusLines();
  // Queued, so that a change seen on another thread lands on this one.
  void refreshSoon();

  Environment environment_;
  LibraryStatus& status_;
  bool serverSyncEnabled_;
  std::string savedKey_;
  std::string savedDavPassword_;
  // The newest read asked for each secret: only its answer is taken up.
  std::uint64_t keyReads_ = 0;
  std::uint64_t davPasswordReads_ = 0;
  // Answers from the worker come back only while it lives.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  QCheckBox* syncSwitch_ = nullptr;
  QPushButton* syncNowButton_ = nullptr;
  QProgressBar* busyIndicator_ = nullptr;
  QWidget* lastSyncRow_ = nullptr;
  QLabel* lastSyncValue_ = nullptr;
  QWidget* conflictRows_ = nullptr;
  QLabel* conflictLabel_ = nullptr;
  QPushButton* keepLocalButton_ = nullptr;
  QPushButton* useCloudButton_ = nullptr;
  QWidget* serverRows_ = nullptr;
  QComboBox* servicePicker_ = nullptr;
  QWidget* serverFields_ = nullptr;
  QLineEdit* endpointEdit_ = nullptr;
  QLineEdit* keyEdit_ = nullptr;
  QLabel* keyNote_ = nullptr;
  QWidget* davFields_ = nullptr;
  QLineEdit* davAddressEdit_ = nullptr;
  QLineEdit* davUserEdit_ = nullptr;
  QLineEdit* davPasswordEdit_ = nullptr;
  QLabel* davPasswordNote_ = nullptr;
  QWidget* statusLines_ = nullptr;
  QVBoxLayout* statusLayout_ = nullptr;

  // Declared last: destroyed first, before the widgets they refresh.
  std::vector<Subscription> subscriptions_;
};

}  // namespace vexo
