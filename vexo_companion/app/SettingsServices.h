// What the settings form and the tray menu work with: the feature
// controllers' published state and operations, the stored settings, the
// installations and the login item. The application hands in the real
// services (live()); widget tests hand in fakes.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/RimeInstallation.h"
#include "models/VexoModelsEngine.h"
#include "support/Observable.h"

namespace vexo {

class EventLoop;
class LearnedWordsView;
class LibrarySection;
class LoginItem;
class UserDefaults;

// One feature switch: the controller's published switch and error, the
// permission it may lack (null: none), a note it publishes for the line
// under its switch (null: none), and its setter.
struct FeatureSwitch {
  Observable<bool>* isEnabled = nullptr;
  Observable<std::optional<std::string>>* error = nullptr;
  Observable<bool>* needsPermission = nullptr;
  Observable<std::optional<std::string>>* note = nullptr;
  std::function<void(bool)> setEnabled;
};

// The two model switches share one service, one setter and one error.
struct ModelsSwitches {
  Observable<bool>* contextReranking = nullptr;
  Observable<bool>* typoRecovery = nullptr;
  Observable<std::optional<std::string>>* error = nullptr;
  // The model files the switched-on features lack (null: none shown).
  Observable<std::vector<VexoModelsEngine::MissingModel>>* missingModels = nullptr;
  std::function<void(bool contextReranking, bool typoRecovery)> setEnabled;
};

// Main thread only. The pointers are borrowed: the services outlive every
// window and menu built over them.
struct SettingsServices {
  std::shared_ptr<UserDefaults> defaults;
  std::function<std::vector<RimeInstallation>()> detectInstallations;
  LoginItem* loginItem = nullptr;
  ModelsSwitches models;
  FeatureSwitch autoSwitch;
  // Screen words: empty until the screen-words controller is connected, and
  // the form then has no row for it.
  std::optional<FeatureSwitch> screenWords;
  // Whether a tray exists to hold the menu-bar item's stand-in.
  std::function<bool()> trayAvailable;
  // The sync and library sections and the learned-words page, built over
  // the shared library status; empty where tests fake the services, and the
  // form then has no such sections.
  std::function<QWidget*(QWidget* parent)> makeSyncSection;
  std::function<LibrarySection*(QWidget* parent)> makeLibrarySection;
  std::function<LearnedWordsView*()> makeLearnedWordsView;
  // The application became active again: the controllers refresh what the
  // user may have changed elsewhere, and the library syncs automatically.
  std::function<void()> becameActive;

  // The application's services: the shared controllers (the auto switch on
  // `mainLoop`), the standard user defaults, detection of the installed
  // front ends, `loginItem`.
  static SettingsServices live(EventLoop& mainLoop, LoginItem& loginItem);
};

}  // namespace vexo
