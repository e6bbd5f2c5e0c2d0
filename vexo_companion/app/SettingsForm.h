// The settings form: the input-method section (installation, data folder,
// feature switches, the permission note), the general section (tray item,
// open at login, interface language), then the sync and library sections.
// It owns no feature logic: it shows the controllers' published state,
// calls their setters, and shows each controller's error in an alert until
// the user dismisses it, which clears the error.
#pragma once

#include <QWidget>

#include <vector>

#include "app/SettingsServices.h"
#include "support/Subscription.h"

class QCheckBox;
class QFormLayout;
class QLabel;
class QMessageBox;

namespace vexo {

// Main thread only. Texts are looked up when it is built: a language change
// builds a new form (the window does that on languageChanged).
class SettingsForm final : public QWidget {
  Q_OBJECT

 public:
  // Object names tests and the window find the widgets by.
  static constexpr const char* kScreenWords = "screenWordSuggestions";
  static constexpr const char* kAutoSwitch = "autoSwitchEnZh";
  static constexpr const char* kContextReranking = "contextReranking";
  static constexpr const char* kTypoRecovery = "typoRecovery";
  static constexpr const char* kShowMenuBarIcon = "showMenuBarIcon";
  static constexpr const char* kOpenAtLogin = "openAtLogin";
  static constexpr const char* kAppLanguage = "app-language-picker";
  static constexpr const char* kInstallation = "installation";
  static constexpr const char* kDataFolder = "dataFolder";
  // That the data folder does not exist yet, and what makes it.
  static constexpr const char* kDataFolderMissing = "dataFolderMissing";
  // What the switched-on model features lack.
  static constexpr const char* kModelsMissing = "modelsMissing";
  // That a change waits for Rime to stop being the current input method.
  static constexpr const char* kRedeployPending = "redeployPending";

  // The key of the chosen installation's data folder.
  static constexpr const char* kInstallationKey = "rimeInstallation";
  static constexpr const char* kShowMenuBarIconKey = "showMenuBarIcon";

  // `services` is copied; what it points to must outlive the form.
  explicit SettingsForm(SettingsServices services, QWidget* parent = nullptr);
  ~SettingsForm() override;

  // The application became active: the user may have changed the login
  // item or the installations elsewhere.
  void refreshAfterActivation();

 signals:
  // The interface language was applied and stored; the form's texts are
  // now stale.
  void languageChanged();
  // The library section asks for the learned-words page.
  void openLearnedWords();

 private:
  QWidget* inputMethodSection();
  QWidget* generalSection();
  void fillInstallationRows();
  QCheckBox* featureToggle(const char* name, const QString& title, Observable<bool>& shown);
  void bindAlert(Observable<std::optional<std::string>>& error, QWidget* anchor);
  // A line that shows `note` while it is set, named after `anchor` + "Note".
  QLabel* noteLine(Observable<std::optional<std::string>>& note, QWidget* anchor);
  QWidget* missingModelsNote(QWidget* parent);
  QWidget* redeployNote(QWidget* parent);
  void setOpenAtLogin(bool on);
  void showLoginError(const QString& text);

  SettingsServices services_;
  std::vector<Subscription> subscriptions_;
  QWidget* installationRows_ = nullptr;
  QFormLayout* installationLayout_ = nullptr;
  QCheckBox* openAtLogin_ = nullptr;
};

}  // namespace vexo
