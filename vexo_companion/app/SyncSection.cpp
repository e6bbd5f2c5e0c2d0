#include "app/SyncSection.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "app/QtText.h"
#include "app/RewordedText.h"
#include "app/VerbatimText.h"
#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "foundation/LocalizedDateTime.h"
#include "foundation/UserFacingMessage.h"
#include "library/sync/LibraryCloud.h"
#include "library/LibraryOperations.h"
#include "library/LibraryStatus.h"
#include "library/sync/SyncKeychain.h"
#include "platform/CloudError.h"
#include "platform/SecretStore.h"
#include "platform/UserDefaults.h"
#include "support/MainQueue.h"
#include "support/Text.h"
#include "support/Url.h"

namespace vexo {

namespace {

constexpr std::string_view kServerKey = "server";
constexpr std::string_view kCloudSuccessKey = "cloud-success-learned";

std::string toStd(const QString& text) { return text.toStdString(); }

std::optional<RimeInstallation> detectedInstallation() {
  std::vector<RimeInstallation> installations = RimeInstallation::detect();
  if (installations.empty()) return std::nullopt;
  if (std::optional<std::string> stored = UserDefaults::standard()->string("rimeInstallation")) {
    for (RimeInstallation& installation : installations) {
      if (installation.dataDirectory.string() == *stored) return std::move(installation);
    }
  }
  return std::move(installations.front());
}

// Whether `address` may carry a user name or password, split as the
// WebDAV store splits it (Url::parse): a parsed address holding user
// information, or one that does not parse and holds an "@" anywhere
// ("https://me:se/cret@host/" is no URL, and a password all the same), so
// that no such text is ever stored in the settings file. An "@" in the
// path of a parsed address is part of the path (Nextcloud puts e-mail user
// names there).
bool holdsUserInfo(std::string_view address) {
  if (const std::optional<Url> url = Url::parse(address)) return url->user.has_value() || url->password.has_value();
  return address.find('@') != std::string_view::npos;
}

// Worded as the store words the same refusal when it meets such an address.
std::string userInfoMessage() {
  return userFacingMessage(CloudError(CloudError::kBadContainer, "The WebDAV address holds a user name.",
                                      CloudError::Reason::kAddressHoldsCredentials));
}

// What the keyring holds for a secret field: the secret (empty when there
// is no item), or, when the keyring cannot say, nothing and why.
struct StoredSecret {
  std::optional<std::string> secret;
  std::optional<std::string> unreadable;
};

StoredSecret storedSyncKey(const SecretStore::Found& found) {
  if (auto why = SyncKeychain::unreadableMessage(found.status)) return {std::nullopt, std::move(why)};
  return {found.secret, std::nullopt};
}

StoredSecret storedDavPassword(const SecretStore::Found& found) {
  if (auto why = LibraryCloud::passwordUnreadableMessage(found.status)) return {std::nullopt, std::move(why)};
  return {found.secret, std::nullopt};
}

// Shows in `field` what the keyring holds, unless the field holds an
// unsaved edit, and records it in `saved`. When the keyring cannot say,
// neither changes, so that an unread secret is never taken for an empty one
// (the field then saves only what the user types into it), and `note` says
// why.
void takeUp(const StoredSecret& stored, QLineEdit* field, std::string& saved, QLabel* note) {
  note->setText(qt(stored.unreadable.value_or(std::string())));
  note->setVisible(stored.unreadable.has_value());
  if (!stored.secret) return;
  if (toStd(field->text()) == saved) field->setText(qt(*stored.secret));
  saved = *stored.secret;
}

// A line under a secret field saying why it shows no stored secret.
QLabel* secretNote(QWidget* parent, const char* name) {
  QLabel* note = verbatimLabel(QString(), parent);
  note->setObjectName(name);
  note->setWordWrap(true);
  note->setForegroundRole(QPalette::PlaceholderText);
  note->setVisible(false);
  return note;
}

QLineEdit* lineEdit(QWidget* parent, const char* name, bool secret) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(name);
  if (secret) edit->setEchoMode(QLineEdit::Password);
  return edit;
}

}  // namespace

SyncSection::SyncSection(QWidget* parent) : SyncSection(Environment{}, parent) {}

SyncSection::SyncSection(Environment environment, QWidget* parent)
    : QGroupBox(parent),
      environment_(std::move(environment)),
      status_(environment_.status ? *environment_.status : LibraryStatus::shared()),
      serverSyncEnabled_(environment_.serverSyncEnabled.value_or(LearnedSyncService::serverSyncEnabled())) {
  if (!environment_.currentInstallation) environment_.currentInstallation = detectedInstallation;
  build();
  loadCredentials();

  subscriptions_.push_back(status_.busy.subscribe([this](const bool&) { refresh(); }));
  subscriptions_.push_back(status_.conflict.subscribe([this](const auto&) { refresh(); }));
  subscriptions_.push_back(status_.resourceMessage.subscribe([this](const auto&) { refreshStatusLines(); }));
  subscriptions_.push_back(status_.learnedMessage.subscribe([this](const auto&) { refreshStatusLines(); }));
  // The last-sync times are written by the syncs on their workers.
  subscriptions_.push_back(UserDefaults::standard()->observe([this](const std::string& key) {
    if (key == kCloudSuccessKey || key.ends_with("-last-success")) refreshSoon();
  }));
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state != Qt::ApplicationActive) return;
    reloadSyncKey();
    reloadWebDavPassword();
  });
  refresh();
}

SyncSection::~SyncSection() = default;

void SyncSection::build() {
  setTitle(qt(localizedString("sync", "Sync")));
  auto* column = new QVBoxLayout(this);

  syncSwitch_ = new QCheckBox(qt(localizedString("sync", "Sync")), this);
  syncSwitch_->setObjectName("sync-enabled");
  syncSwitch_->setAccessibleName(syncSwitch_->text());
  syncSwitch_->setChecked(LibraryCloud::shared().isEnabled());
  connect(syncSwitch_, &QCheckBox::toggled, this, [this](bool enabled) {
    UserDefaults::standard()->setBool(LibraryCloud::kEnabledKey, enabled);
    syncEnabledChanged(enabled);
  });
  column->addWidget(syncSwitch_);

  auto* syncNowRow = new QWidget(this);
  auto* syncNowLayout = new QHBoxLayout(syncNowRow);
  syncNowLayout->setContentsMargins(0, 0, 0, 0);
  syncNowLayout->setSpacing(12);
  syncNowButton_ = new QPushButton(QIcon::fromTheme("view-refresh"), qt(localizedString("syncNow", "Sync now")),
                                   syncNowRow);
  syncNowButton_->setObjectName("sync-now");
  connect(syncNowButton_, &QPushButton::clicked, this, &SyncSection::syncNow);
  busyIndicator_ = new QProgressBar(syncNowRow);
  busyIndicator_->setObjectName("sync-busy");
  busyIndicator_->setRange(0, 0);
  busyIndicator_->setMaximumWidth(80);
  busyIndicator_->setTextVisible(false);
  syncNowLayout->addWidget(syncNowButton_);
  syncNowLayout->addStretch();
  syncNowLayout->addWidget(busyIndicator_);
  column->addWidget(syncNowRow);

  lastSyncRow_ = new QWidget(this);
  lastSyncRow_->setObjectName("last-sync");
  auto* lastSyncLayout = new QHBoxLayout(lastSyncRow_);
  lastSyncLayout->setContentsMargins(0, 0, 0, 0);
  const QString lastSynced = qt(localizedString("lastSynced", "Last synced"));
  lastSyncLayout->addWidget(verbatimLabel(lastSynced, lastSyncRow_));
  lastSyncLayout->addStretch();
  lastSyncValue_ = verbatimLabel(QString(), lastSyncRow_);
  lastSyncValue_->setObjectName("last-sync-value");
  lastSyncLayout->addWidget(lastSyncValue_);
  lastSyncRow_->setAccessibleName(lastSynced);
  column->addWidget(lastSyncRow_);

  conflictRows_ = new QWidget(this);
  auto* conflictLayout = new QVBoxLayout(conflictRows_);
  conflictLayout->setContentsMargins(0, 0, 0, 0);
  auto* conflictLine = new QHBoxLayout();
  auto* warning = new QLabel(conflictRows_);
  const int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
  warning->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(iconSize, iconSize));
  // The conflict names a file of the user's.
  conflictLabel_ = verbatimLabel(QString(), conflictRows_);
  conflictLabel_->setObjectName("conflict");
  conflictLabel_->setWordWrap(true);
  conflictLine->addWidget(warning);
  conflictLine->addWidget(conflictLabel_, 1);
  conflictLayout->addLayout(conflictLine);
  keepLocalButton_ = new QPushButton(qt(localizedString("keepLocalCopy", "Keep this device’s copy")),
                                     conflictRows_);
  keepLocalButton_->setObjectName("keep-local-copy");
  useCloudButton_ = new QPushButton(qt(localizedString("useCloudCopy", "Use WebDAV copy")), conflictRows_);
  useCloudButton_->setObjectName("use-cloud-copy");
  connect(keepLocalButton_, &QPushButton::clicked, this, [this] { status_.resolve(true); });
  connect(useCloudButton_, &QPushButton::clicked, this, [this] { status_.resolve(false); });
  conflictLayout->addWidget(keepLocalButton_);
  conflictLayout->addWidget(useCloudButton_);
  column->addWidget(conflictRows_);

  serverRows_ = new QWidget(this);
  auto* serverLayout = new QFormLayout(serverRows_);
  serverLayout->setContentsMargins(0, 0, 0, 0);
  servicePicker_ = new QComboBox(serverRows_);
  servicePicker_->setObjectName("learned-sync-service");
  // The cloud choice is the WebDAV store on Linux; its name is no text to translate.
  servicePicker_->addItem("WebDAV", QString("icloud"));
  servicePicker_->addItem(qt(localizedString("server", "Server")), QString("server"));
  servicePicker_->setCurrentIndex(
      LearnedSyncService::current(serverSyncEnabled_, *UserDefaults::standard()) == LearnedSyncService::server ? 1
                                                                                                            : 0);
  connect(servicePicker_, &QComboBox::currentIndexChanged, this, [this](int) { serviceChanged(); });
  serverLayout->addRow(qt(localizedString("syncWith", "Sync with")), servicePicker_);
  column->addWidget(serverRows_);

  serverFields_ = new QWidget(this);
  auto* serverFieldsLayout = new QFormLayout(serverFields_);
  serverFieldsLayout->setContentsMargins(0, 0, 0, 0);
  endpointEdit_ = lineEdit(serverFields_, "server-url", false);
  keyEdit_ = lineEdit(serverFields_, "sync-key", true);
  serverFieldsLayout->addRow(qt(localizedString("serverURL", "Server URL")), endpointEdit_);
  serverFieldsLayout->addRow(qt(localizedString("syncKey", "Sync key")), keyEdit_);
  keyNote_ = secretNote(serverFields_, "sync-key-note");
  serverFieldsLayout->addRow(keyNote_);
  column->addWidget(serverFields_);

  davFields_ = new QWidget(this);
  auto* davLayout = new QFormLayout(davFields_);
  davLayout->setContentsMargins(0, 0, 0, 0);
  davAddressEdit_ = lineEdit(davFields_, "webdav-address", false);
  davUserEdit_ = lineEdit(davFields_, "webdav-user", false);
  davPasswordEdit_ = lineEdit(davFields_, "webdav-password", true);
  davLayout->addRow(qt(localizedString("webdavAddress", "WebDAV address")), davAddressEdit_);
  davLayout->addRow(qt(localizedString("webdavUser", "User name")), davUserEdit_);
  davLayout->addRow(qt(localizedString("webdavPassword", "Password")), davPasswordEdit_);
  davPasswordNote_ = secretNote(davFields_, "webdav-password-note");
  davLayout->addRow(davPasswordNote_);
  column->addWidget(davFields_);

  for (QLineEdit* edit : {endpointEdit_, keyEdit_, davAddressEdit_, davUserEdit_, davPasswordEdit_}) {
    edit->installEventFilter(this);
    // Return confirms: the field lets go of the focus, which saves.
    connect(edit, &QLineEdit::returnPressed, edit, [edit] { edit->clearFocus(); });
    connect(edit, &QLineEdit::textEdited, this, [this] { refresh(); });
  }

  statusLines_ = new QWidget(this);
  statusLines_->setObjectName("status-lines");
  statusLayout_ = new QVBoxLayout(statusLines_);
  statusLayout_->setContentsMargins(0, 0, 0, 0);
  column->addWidget(statusLines_);
}

void SyncSection::loadCredentials() {
  const std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
  if (serverSyncEnabled_) {
    std::string endpoint = defaults->string(kServerKey).value_or(DictionarySync::defaultServerURL());
    defaults->setString(kServerKey, endpoint);
    endpointEdit_->setText(qt(endpoint));
    readSecret(Secret::syncKey);
  }
  davAddressEdit_->setText(qt(defaults->string(LibraryCloud::kAddressKey).value_or(std::string())));
  davUserEdit_->setText(qt(defaults->string(LibraryCloud::kUserKey).value_or(std::string())));
  readSecret(Secret::davPassword);
}

void SyncSection::reloadSyncKey() {
  if (!serverSyncEnabled_) return;
  readSecret(Secret::syncKey);
}

void SyncSection::reloadWebDavPassword() { readSecret(Secret::davPassword); }

void SyncSection::readSecret(Secret which) {
  const bool key = which == Secret::syncKey;
  const std::uint64_t read = ++(key ? keyReads_ : davPasswordReads_);
  const SecretQuery query = key ? SyncKeychain::query() : LibraryCloud::passwordQuery();
  std::string savedBefore = key ? savedKey_ : savedDavPassword_;
  if (!environment_.readInBackground) {
    takeUpSecret(which, SecretStore::standard()->lookup(query), read, savedBefore);
    return;
  }
  // The keyring may take its time (tens of milliseconds, a locked one up
  // to its deadline): the window goes on meanwhile.
  environment_.readInBackground([this, alive = std::weak_ptr<int>(alive_), store = SecretStore::standard(), query,
                                 which, read, savedBefore = std::move(savedBefore)]() mutable {
    SecretStore::Found found = store->lookup(query);
    MainQueue::shared().post([this, alive, which, read, found = std::move(found),
                              savedBefore = std::move(savedBefore)] {
      if (alive.lock()) takeUpSecret(which, found, read, savedBefore);
    });
  });
}

void SyncSection::takeUpSecret(Secret which, const SecretStore::Found& found, std::uint64_t read,
                               const std::string& savedBefore) {
  const bool key = which == Secret::syncKey;
  std::string& saved = key ? savedKey_ : savedDavPassword_;
  if (read != (key ? keyReads_ : davPasswordReads_)) return;  // a newer read is under way
  // A secret saved (or erased) since the read began is newer than its
  // answer: the field and the saved secret already show it.
  if (saved != savedBefore) return;
  if (key) {
    takeUp(storedSyncKey(found), keyEdit_, saved, keyNote_);
  } else {
    takeUp(storedDavPassword(found), davPasswordEdit_, saved, davPasswordNote_);
  }
  refresh();
}

LearnedSyncService SyncSection::service() const {
  if (!serverSyncEnabled_) return LearnedSyncService::icloud;
  return servicePicker_->currentData().toString() == "server" ? LearnedSyncService::server
                                                              : LearnedSyncService::icloud;
}

bool SyncSection::serverSelected() const { return service() == LearnedSyncService::server; }

std::optional<DictionarySync> SyncSection::makeDictionarySync() const {
  const std::string endpoint = toStd(endpointEdit_->text());
  if (!Url::parse(endpoint)) return std::nullopt;
  const std::optional<RimeInstallation> installation = environment_.currentInstallation();
  if (!installation || !installation->syncDirectory) return std::nullopt;
  DictionarySync sync;
  sync.server = endpoint;
  sync.key = toStd(keyEdit_->text());
  sync.root = *installation->syncDirectory;
  sync.limit = LibraryOperations::kServerSnapshotLimit;
  return sync;
}

SyncSection::Field SyncSection::fieldOf(const QObject* widget) const {
  if (widget == nullptr) return Field::none;
  if (widget == endpointEdit_) return Field::endpoint;
  if (widget == keyEdit_) return Field::key;
  if (widget == davAddressEdit_) return Field::davAddress;
  if (widget == davUserEdit_) return Field::davUser;
  if (widget == davPasswordEdit_) return Field::davPassword;
  return Field::none;
}

bool SyncSection::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    // Another window or a menu took the focus: the field keeps it, and an
    // unconfirmed edit stays unsaved.
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
      // Qt has already moved the focus when the old widget hears of it.
      focusLeft(fieldOf(watched), fieldOf(QApplication::focusWidget()));
    }
  }
  return QGroupBox::eventFilter(watched, event);
}

void SyncSection::focusLeft(Field from, Field to) {
  const auto isServer = [](Field field) { return field == Field::endpoint || field == Field::key; };
  const auto isDav = [](Field field) {
    return field == Field::davAddress || field == Field::davUser || field == Field::davPassword;
  };
  if (from == Field::key && keyEdit_->text().isEmpty() && !savedKey_.empty()) {
    // An erased key is saved as erased as soon as its field is left.
    if (SyncKeychain::save("", SyncKeychain::query()) != SecretStore::kSuccess) {
      reportSaveFailure(localizedString("cannotSaveTheSyncKeyInKeychain", "Cannot save the sync key in the keyring."));
    } else {
      savedKey_.clear();
      keyNote_->hide();
    }
  }
  if (isServer(from) && !isServer(to)) saveCredentials();
  if (isDav(from) && !isDav(to)) saveDavCredentials();
  refresh();
}

bool SyncSection::saveCredentials() {
  if (!serverSyncEnabled_ || !serverSelected()) return true;
  const std::optional<DictionarySync> sync = makeDictionarySync();
  if (!sync || !sync->hasValidCredentials()) return true;
  if (sync->key != savedKey_) {
    if (SyncKeychain::save(sync->key, SyncKeychain::query()) != SecretStore::kSuccess) {
      reportSaveFailure(localizedString("cannotSaveTheSyncKeyInKeychain", "Cannot save the sync key in the keyring."));
      return false;
    }
    savedKey_ = sync->key;
    keyNote_->hide();
  }
  UserDefaults::standard()->setString(kServerKey, sync->server);
  return true;
}

bool SyncSection::saveDavCredentials() {
  if (serverSelected()) return true;
  const std::string address(text::trimmedWhitespace(toStd(davAddressEdit_->text())));
  if (holdsUserInfo(address)) {
    // Refused whole: the settings file would hold the secret in the clear.
    reportSaveFailure(userInfoMessage());
    return false;
  }
  const std::string password = toStd(davPasswordEdit_->text());
  if (password != savedDavPassword_) {
    if (SecretStore::standard()->save(password, LibraryCloud::passwordQuery()) != SecretStore::kSuccess) {
      reportSaveFailure(localizedString("cannotSaveTheWebDAVPassword", "Cannot save the WebDAV password."));
      return false;
    }
    savedDavPassword_ = password;
    davPasswordNote_->hide();
  }
  const std::shared_ptr<UserDefaults> defaults = UserDefaults::standard();
  if (address.empty()) {
    defaults->remove(LibraryCloud::kAddressKey);
  } else {
    defaults->setString(LibraryCloud::kAddressKey, address);
  }
  defaults->setString(LibraryCloud::kUserKey, toStd(davUserEdit_->text()));
  return true;
}

void SyncSection::reportSaveFailure(const std::string& message) {
  status_.learnedMessage.set(userFacingMessage(AppError(message)));
}

void SyncSection::syncNow() {
  // Letting go of the focus confirms the fields (and saves them); the saves
  // below then report whether they hold, for a field that had no focus too.
  if (QWidget* focused = QApplication::focusWidget(); fieldOf(focused) != Field::none) focused->clearFocus();
  const bool saved = saveCredentials() && saveDavCredentials();
  refresh();
  if (!saved) return;
  status_.sync(true);
}

void SyncSection::syncEnabledChanged(bool enabled) {
  refresh();
  if (enabled) status_.sync(true);
}

void SyncSection::serviceChanged() {
  UserDefaults::standard()->setString(kLearnedSyncServiceKey, toStd(servicePicker_->currentData().toString()));
  status_.learnedMessage.set("");
  status_.resourceMessage.set("");
  refresh();
}

void SyncSection::refreshSoon() {
  QMetaObject::invokeMethod(this, [this] { refreshLastSync(); }, Qt::QueuedConnection);
}

void SyncSection::refresh() {
  const bool busy = status_.busy.get();
  const bool enabled = syncSwitch_->isChecked();
  const bool server = serverSyncEnabled_ && serverSelected();
  bool credentialsUsable = true;
  if (server) {
    const std::optional<DictionarySync> sync = makeDictionarySync();
    credentialsUsable = sync && sync->hasValidCredentials();
  } else {
    credentialsUsable = !holdsUserInfo(toStd(davAddressEdit_->text()));
  }
  syncNowButton_->setEnabled(!busy && enabled && credentialsUsable);
  busyIndicator_->setVisible(busy);

  const std::optional<LibraryConflict>& conflict = status_.conflict.get();
  conflictRows_->setVisible(!server && enabled && conflict.has_value());
  if (conflict) conflictLabel_->setText(qt(conflict->localizedDescription()));
  keepLocalButton_->setEnabled(!busy);
  useCloudButton_->setEnabled(!busy);

  serverRows_->setVisible(serverSyncEnabled_);
  serverFields_->setVisible(server);
  davFields_->setVisible(!server);
  refreshLastSync();
  refreshStatusLines();
}

void SyncSection::refreshLastSync() {
  std::optional<std::string> key;
  if (serverSyncEnabled_ && serverSelected()) {
    if (const std::optional<DictionarySync> sync = makeDictionarySync()) key = sync->stateKey() + "-last-success";
  } else {
    key = std::string(kCloudSuccessKey);
  }
  const double timestamp = key ? UserDefaults::standard()->doubleValue(*key).value_or(0.0) : 0.0;
  // The form never shows "No sync recorded": the row is hidden instead.
  lastSyncRow_->setVisible(timestamp > 0);
  if (timestamp > 0) {
    lastSyncValue_->setText(qt(localizedDateTime(timestamp)));
    lastSyncRow_->setAccessibleDescription(lastSyncValue_->text());
  }
}

void SyncSection::refreshStatusLines() {
  std::vector<std::string> lines;
  // Worded when their sync ended: shown in the language chosen since.
  for (const std::string& line : {status_.resourceMessage.get(), status_.learnedMessage.get()}) {
    if (!line.empty()) lines.push_back(rewordedInInterfaceLanguage(line));
  }
  std::sort(lines.begin(), lines.end(), text::NfcLess());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());

  while (QLayoutItem* item = statusLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const std::string& line : lines) {
    QLabel* label = verbatimLabel(qt(line), statusLines_);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    statusLayout_->addWidget(label);
  }
  statusLines_->setVisible(!lines.empty());
}

}  // namespace vexo
