#include "app/SettingsForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QStringList>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "app/LibrarySection.h"
#include "app/LoginItem.h"
#include "app/QtText.h"
#include "app/VerbatimText.h"
#include "foundation/InterfaceLanguage.h"
#include "foundation/Localization.h"
#include "foundation/MacDictionarySync.h"
#include "foundation/UserFacingMessage.h"
#include "models/VexoModelsService.h"
#include "platform/UserDefaults.h"

namespace vexo {
namespace {

// A checkbox shows '&' as a mnemonic marker unless doubled.
QString literal(const std::string& utf8) { return qt(utf8).replace('&', "&&"); }

// The installation whose data folder is stored, else the first one.
const RimeInstallation* currentInstallation(const std::vector<RimeInstallation>& installations,
                                            const std::optional<std::string>& stored) {
  for (const RimeInstallation& installation : installations) {
    if (stored && installation.dataDirectory.string() == *stored) return &installation;
  }
  return installations.empty() ? nullptr : &installations.front();
}

InterfaceLanguage storedLanguage(const UserDefaults& defaults) {
  const std::optional<std::string> raw = defaults.string(kInterfaceLanguageKey);
  return raw ? InterfaceLanguage::fromRawValue(*raw).value_or(InterfaceLanguage::system) : InterfaceLanguage::system;
}

}  // namespace

SettingsForm::SettingsForm(SettingsServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(inputMethodSection());
  layout->addWidget(generalSection());
  if (services_.makeSyncSection) layout->addWidget(services_.makeSyncSection(this));
  if (services_.makeLibrarySection) {
    LibrarySection* library = services_.makeLibrarySection(this);
    connect(library, &LibrarySection::openLearnedWords, this, &SettingsForm::openLearnedWords);
    layout->addWidget(library);
  }
  layout->addStretch(1);
}

SettingsForm::~SettingsForm() = default;

QWidget* SettingsForm::inputMethodSection() {
  auto* section = new QGroupBox(qt(localizedString("inputMethod", "Input method")), this);
  auto* rows = new QVBoxLayout(section);

  installationRows_ = new QWidget(section);
  installationLayout_ = new QFormLayout(installationRows_);
  installationLayout_->setContentsMargins(0, 0, 0, 0);
  rows->addWidget(installationRows_);
  fillInstallationRows();

  if (services_.screenWords) {
    FeatureSwitch& feature = *services_.screenWords;
    QCheckBox* toggle = featureToggle(
        kScreenWords, literal(localizedString("screenWordSuggestions", "Screen Word Suggestions")), *feature.isEnabled);
    connect(toggle, &QCheckBox::clicked, this, [&feature, toggle](bool on) {
      feature.setEnabled(on);
      toggle->setChecked(feature.isEnabled->get());
    });
    rows->addWidget(toggle);
    bindAlert(*feature.error, toggle);
    if (feature.note) rows->addWidget(noteLine(*feature.note, toggle));
  }

  FeatureSwitch& autoSwitch = services_.autoSwitch;
  QCheckBox* autoToggle = featureToggle(
      kAutoSwitch, literal(localizedString("autoSwitchEnZh", "Auto-switch English/Chinese by window")),
      *autoSwitch.isEnabled);
  connect(autoToggle, &QCheckBox::clicked, this, [&autoSwitch, autoToggle](bool on) {
    autoSwitch.setEnabled(on);
    autoToggle->setChecked(autoSwitch.isEnabled->get());
  });
  rows->addWidget(autoToggle);
  bindAlert(*autoSwitch.error, autoToggle);

  ModelsSwitches& models = services_.models;
  QCheckBox* reranking = featureToggle(
      kContextReranking, literal(localizedString("contextReranking", "Context-aware candidate reranking")),
      *models.contextReranking);
  QCheckBox* typo = featureToggle(
      kTypoRecovery, literal(localizedString("typoRecovery", "26-key typo & abbreviation recovery")),
      *models.typoRecovery);
  // Each passes its new value with the other switch as the service shows it.
  const auto resync = [&models, reranking, typo] {
    reranking->setChecked(models.contextReranking->get());
    typo->setChecked(models.typoRecovery->get());
  };
  connect(reranking, &QCheckBox::clicked, this, [&models, resync](bool on) {
    models.setEnabled(on, models.typoRecovery->get());
    resync();
  });
  connect(typo, &QCheckBox::clicked, this, [&models, resync](bool on) {
    models.setEnabled(models.contextReranking->get(), on);
    resync();
  });
  rows->addWidget(reranking);
  rows->addWidget(typo);
  bindAlert(*models.error, typo);
  rows->addWidget(missingModelsNote(section));
  rows->addWidget(redeployNote(section));

  // X11 lets every client read the screen and the focused window: there is
  // no permission to grant, so no settings to open.
  auto* permissions = verbatimLabel(
      qt(localizedString("noPermissionsNeededOnX11",
                         "Under X11, reading the screen and following windows need no permission.")),
      section);
  permissions->setObjectName("permissions");
  permissions->setWordWrap(true);
  rows->addWidget(permissions);
  return section;
}

void SettingsForm::fillInstallationRows() {
  while (installationLayout_->rowCount() > 0) installationLayout_->removeRow(0);
  const std::vector<RimeInstallation> installations = services_.detectInstallations();
  const std::optional<std::string> stored = services_.defaults->string(kInstallationKey);
  const RimeInstallation* current = currentInstallation(installations, stored);
  const QString title = qt(localizedString("inputMethod", "Input method"));
  if (installations.size() < 2) {
    auto* value = verbatimLabel(current != nullptr ? qt(current->name)
                                                   : qt(localizedString("noneDetected", "None detected")));
    value->setObjectName(kInstallation);
    installationLayout_->addRow(title, value);
  } else {
    auto* picker = new QComboBox;
    picker->setObjectName(kInstallation);
    for (const RimeInstallation& installation : installations) {
      picker->addItem(qt(installation.name), qt(installation.dataDirectory.string()));
      if (&installation == current) picker->setCurrentIndex(picker->count() - 1);
    }
    connect(picker, &QComboBox::activated, this, [this, picker](int index) {
      services_.defaults->setString(kInstallationKey, picker->itemData(index).toString().toStdString());
      // Not now: the rows go, and this picker is still in its signal.
      QMetaObject::invokeMethod(this, [this] { fillInstallationRows(); }, Qt::QueuedConnection);
    });
    installationLayout_->addRow(title, picker);
  }
  if (current != nullptr) {
    // The path, and under it whether the folder is there yet.
    auto* value = new QWidget;
    auto* column = new QVBoxLayout(value);
    column->setContentsMargins(0, 0, 0, 0);
    auto* folder = verbatimLabel(qt(current->dataDirectory.string()), value);
    folder->setObjectName(kDataFolder);
    folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(folder);
    // A fresh home: the front end makes the folder when Rime first starts.
    std::error_code ignored;
    if (!std::filesystem::exists(current->dataDirectory, ignored)) {
      auto* missing = verbatimLabel(qt(localizedFormat("dataFolderNotCreatedYet",
                                                       "It does not exist yet: %@ creates it the first time you "
                                                       "switch to Rime.",
                                                       current->name)),
                                    value);
      missing->setObjectName(kDataFolderMissing);
      missing->setWordWrap(true);
      column->addWidget(missing);
    }
    installationLayout_->addRow(qt(localizedString("dataFolder", "Data folder")), value);
  }

}

QWidget* SettingsForm::generalSection() {
  auto* section = new QGroupBox(this);
  auto* rows = new QFormLayout(section);

  // The menu-bar item's stand-in is a tray icon: offered only where a tray
  // exists.
  if (services_.trayAvailable && services_.trayAvailable()) {
    auto* tray = new QCheckBox(literal(localizedString("showMenuBarIcon", "Show tray icon")), section);
    tray->setObjectName(kShowMenuBarIcon);
    tray->setChecked(services_.defaults->boolValue(kShowMenuBarIconKey).value_or(false));
    connect(tray, &QCheckBox::toggled, this,
            [this](bool on) { services_.defaults->setBool(kShowMenuBarIconKey, on); });
    rows->addRow(tray);
  }

  openAtLogin_ = new QCheckBox(literal(localizedString("openAtLogin", "Open at login")), section);
  openAtLogin_->setObjectName(kOpenAtLogin);
  openAtLogin_->setChecked(services_.loginItem->isEnabled());
  connect(openAtLogin_, &QCheckBox::clicked, this, [this](bool on) { setOpenAtLogin(on); });
  rows->addRow(openAtLogin_);

  auto* language = new QComboBox(section);
  language->setObjectName(kAppLanguage);
  const InterfaceLanguage stored = storedLanguage(*services_.defaults);
  for (InterfaceLanguage choice : InterfaceLanguage::allCases) {
    // The three languages are named in their own language, not looked up.
    QString name;
    switch (choice.value()) {
      case InterfaceLanguage::system: name = qt(localizedString("followSystem", "System default")); break;
      case InterfaceLanguage::simplified: name = QStringLiteral("简体中文"); break;
      case InterfaceLanguage::traditional: name = QStringLiteral("繁體中文"); break;
      case InterfaceLanguage::english: name = QStringLiteral("English"); break;
    }
    language->addItem(name, qt(std::string(choice.rawValue())));
    if (choice == stored) language->setCurrentIndex(language->count() - 1);
  }
  connect(language, &QComboBox::activated, this, [this, language](int index) {
    const std::optional<InterfaceLanguage> chosen =
        InterfaceLanguage::fromRawValue(language->itemData(index).toString().toStdString());
    if (!chosen || *chosen == storedLanguage(*services_.defaults)) return;
    // Applied before it is stored, so that every text looked up from the
    // change on is in the new language.
    chosen->apply();
    services_.defaults->setString(kInterfaceLanguageKey, chosen->rawValue());
    emit languageChanged();
  });
  rows->addRow(qt(localizedString("appLanguage", "App language")), language);
  return section;
}

QCheckBox* SettingsForm::featureToggle(const char* name, const QString& title, Observable<bool>& shown) {
  auto* toggle = new QCheckBox(title, this);
  toggle->setObjectName(name);
  toggle->setChecked(shown.get());
  subscriptions_.push_back(shown.subscribe([toggle](bool on) { toggle->setChecked(on); }));
  return toggle;
}

QLabel* SettingsForm::noteLine(Observable<std::optional<std::string>>& note, QWidget* anchor) {
  auto* line = new QLabel(this);
  line->setObjectName(anchor->objectName() + "Note");
  // The controller's words, shown as they are.
  line->setTextFormat(Qt::PlainText);
  line->setWordWrap(true);
  const auto show = [line](const std::optional<std::string>& text) {
    line->setText(text ? QString::fromStdString(*text) : QString());
    line->setVisible(text.has_value());
  };
  subscriptions_.push_back(note.subscribe(show));
  show(note.get());
  return line;
}

void SettingsForm::bindAlert(Observable<std::optional<std::string>>& error, QWidget* anchor) {
  // Made with the first error: a message box costs the window's first
  // show tens of milliseconds, and most windows never show one.
  const QString name = anchor->objectName() + "Alert";
  auto made = std::make_shared<QMessageBox*>(nullptr);  // owned by the form
  const auto present = [this, &error, name, made](const std::optional<std::string>& message) {
    QMessageBox*& alert = *made;
    if (!message) {
      if (alert != nullptr) alert->hide();
      return;
    }
    if (alert == nullptr) {
      alert = changeAlert(this);
      alert->setObjectName(name);
      // Dismissing clears the error; presenting changes nothing.
      connect(alert, &QMessageBox::finished, this, [&error] { error.set(std::nullopt); });
    }
    alert->setText(qt(*message));
    if (!alert->isVisible()) alert->open();
  };
  subscriptions_.push_back(error.subscribe(present));
  present(error.get());
}

void SettingsForm::setOpenAtLogin(bool on) {
  try {
    if (on) {
      services_.loginItem->enable();
    } else {
      services_.loginItem->disable();
    }
  } catch (const std::exception& failure) {
    showLoginError(qt(userFacingMessage(failure)));
  }
  openAtLogin_->setChecked(services_.loginItem->isEnabled());
}

void SettingsForm::showLoginError(const QString& message) {
  QMessageBox* alert = changeAlert(this, message);
  alert->setObjectName("loginAlert");
  alert->setAttribute(Qt::WA_DeleteOnClose);
  alert->open();
}

// Beside the model switches: what the features that are on cannot load,
// as the service last published it, in the language the form is built in.
QWidget* SettingsForm::missingModelsNote(QWidget* parent) {
  auto* note = new QLabel(parent);
  note->setObjectName(kModelsMissing);
  note->setTextFormat(Qt::PlainText);
  note->setWordWrap(true);
  note->hide();
  Observable<std::vector<VexoModelsEngine::MissingModel>>* missing = services_.models.missingModels;
  if (missing == nullptr) return note;
  const auto present = [note](const std::vector<VexoModelsEngine::MissingModel>& models) {
    QStringList lines;
    for (const VexoModelsEngine::MissingModel& model : models) {
      lines << qt(VexoModelsService::missingModelMessage(model));
    }
    note->setText(lines.join('\n'));
    note->setVisible(!lines.isEmpty());
  };
  subscriptions_.push_back(missing->subscribe(present));
  present(missing->get());
  return note;
}

// A feature switched on installs into Rime's configuration, which Rime
// takes up only when it redeploys; the redeploy waits while Rime is (or
// may be) the current input method. The pending request is the note.
QWidget* SettingsForm::redeployNote(QWidget* parent) {
  auto* note = new QLabel(qt(localizedString("changeAppliesAfterLeavingRime",
                                             "Rime applies this change once you switch to another input method.")),
                          parent);
  note->setObjectName(kRedeployPending);
  note->setWordWrap(true);
  const auto present = [note, defaults = services_.defaults] {
    note->setVisible(defaults->boolValue(kPendingResourceReloadKey).value_or(false));
  };
  // The request is taken on whichever thread flushes it: the note follows
  // on the main thread (a note already gone takes no queued call).
  subscriptions_.push_back(services_.defaults->observe([note, present](const std::string& key) {
    if (key == kPendingResourceReloadKey) QMetaObject::invokeMethod(note, present, Qt::QueuedConnection);
  }));
  present();
  return note;
}

void SettingsForm::refreshAfterActivation() {
  openAtLogin_->setChecked(services_.loginItem->isEnabled());
  fillInstallationRows();
}

}  // namespace vexo
