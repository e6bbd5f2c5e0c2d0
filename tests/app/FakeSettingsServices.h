// Stand-ins for the services the settings form and the tray menu work
// with: published values the test sets, setters that record their calls
// and publish what a controller would, a login item that can fail, an
// in-memory settings store and installations the test lists.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "app/LoginItem.h"
#include "app/SettingsServices.h"
#include "platform/UserDefaults.h"
#include "support/Observable.h"

namespace vexo::test {

class FakeLoginItem final : public LoginItem {
 public:
  bool isEnabled() const override { return enabled; }
  void enable() override {
    if (failWith) throw std::system_error(*failWith, std::generic_category(), "autostart");
    enabled = true;
  }
  void disable() override {
    if (failWith) throw std::system_error(*failWith, std::generic_category(), "autostart");
    enabled = false;
  }
  bool enabled = false;
  std::optional<int> failWith;
};

// A controller: `refuse` makes the next setter publish off and an error,
// as the real ones do when enabling fails.
struct FakeFeature {
  Observable<bool> isEnabled{false};
  Observable<std::optional<std::string>> error;
  Observable<bool> needsPermission{false};
  Observable<std::optional<std::string>> note;
  std::vector<bool> calls;
  std::optional<std::string> refuse;

  FeatureSwitch binding() {
    FeatureSwitch feature;
    feature.isEnabled = &isEnabled;
    feature.error = &error;
    feature.needsPermission = &needsPermission;
    feature.note = &note;
    feature.setEnabled = [this](bool on) {
      calls.push_back(on);
      if (on && refuse) {
        isEnabled.set(false);
        error.set(refuse);
        return;
      }
      isEnabled.set(on);
    };
    return feature;
  }
};

struct FakeModels {
  Observable<bool> contextReranking{false};
  Observable<bool> typoRecovery{false};
  Observable<std::optional<std::string>> error;
  Observable<std::vector<VexoModelsEngine::MissingModel>> missingModels;
  std::vector<std::pair<bool, bool>> calls;
  std::optional<std::string> refuse;

  ModelsSwitches binding() {
    ModelsSwitches models;
    models.contextReranking = &contextReranking;
    models.typoRecovery = &typoRecovery;
    models.error = &error;
    models.missingModels = &missingModels;
    models.setEnabled = [this](bool rerank, bool typo) {
      calls.emplace_back(rerank, typo);
      if ((rerank || typo) && refuse) {
        error.set(refuse);
        return;  // the switches stay as they were
      }
      contextReranking.set(rerank);
      typoRecovery.set(typo);
    };
    return models;
  }
};

struct FakeSettingsServices {
  std::shared_ptr<UserDefaults> defaults = makeMemoryUserDefaults();
  std::vector<RimeInstallation> installations;
  FakeLoginItem loginItem;
  FakeModels models;
  FakeFeature autoSwitch;
  std::optional<FakeFeature> screenWords;
  bool trayAvailable = true;
  int becameActive = 0;

  SettingsServices services() {
    SettingsServices services;
    services.defaults = defaults;
    services.detectInstallations = [this] { return installations; };
    services.loginItem = &loginItem;
    services.models = models.binding();
    services.autoSwitch = autoSwitch.binding();
    if (screenWords) services.screenWords = screenWords->binding();
    services.trayAvailable = [this] { return trayAvailable; };
    services.becameActive = [this] { ++becameActive; };
    return services;
  }
};

}  // namespace vexo::test
