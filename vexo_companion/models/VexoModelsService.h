// The controller of the two models features the settings window shows:
// context-aware candidate reranking and 26-key typo and abbreviation
// recovery. It keeps their switches (published, and stored in the user
// defaults), installs the models filter into the Rime user folder, runs the
// models socket with the request engine, writes the marker through which
// the filter learns which features are on, configures and unloads the
// engine, and asks the input method to redeploy after an installation that
// changed its configuration.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "models/VexoModelsEngine.h"
#include "support/Observable.h"
#include "support/Subscription.h"

namespace vexo {

class InputSourceChanges;
class SerialQueue;
class VexoModelsServer;

// Main thread only: every member, the construction and the destruction.
// Installing, starting and stopping the socket and writing the marker run
// on the main thread, but for the launch's installing and marker, which
// run on a thread of their own (start()); the engine is configured and
// unloaded on a worker of the service's own, one task at a time in the
// order they were asked for, so an unloading never overtakes a later
// configuration.
class VexoModelsService {
 public:
  static constexpr std::string_view kContextRerankingKey = "vexoModelsContextReranking";
  static constexpr std::string_view kTypoRecoveryKey = "vexoModelsTypoRecovery";
  // In cacheDirectory: "c<TAB>t<LF>", each flag "1" or "0"; present while
  // the features are on.
  static constexpr const char* kMarkerName = "enabled";
  static constexpr const char* kSocketName = "ipc.sock";

  // What the service works with; tests give their own.
  struct Parts {
    // Installs the filter; true when the input method must redeploy.
    // Empty: ModelsInstaller::install.
    std::function<bool()> install;
    // Null: VexoModelsEngine::shared(), taken on first need.
    std::shared_ptr<VexoModelsEngine> engine;
    // Null: InputSourceChanges::shared(). Must outlive the service.
    InputSourceChanges* inputSourceChanges = nullptr;
  };

  // Reads the switches from UserDefaults::standard() and places
  // cacheDirectory in the caches folder as the environment names it now.
  // Creates nothing. Throws std::system_error when there is no home folder.
  VexoModelsService();
  explicit VexoModelsService(Parts parts);
  // Stops the socket and waits for the engine task in progress; leaves the
  // marker and the engine as they are (disable() is the way to turn off).
  ~VexoModelsService();
  VexoModelsService(const VexoModelsService&) = delete;
  VexoModelsService& operator=(const VexoModelsService&) = delete;

  // The application's instance, made on first use.
  static VexoModelsService& shared();

  // <caches folder>/VexoModels: the marker and the socket.
  const std::filesystem::path cacheDirectory;

  Observable<bool> contextRerankingEnabled;
  Observable<bool> typoRecoveryEnabled;
  // The text of the last failure. Only failures set it (a later success
  // leaves it); the settings window resets it once shown.
  Observable<std::optional<std::string>> error;
  // The model files the switched-on features could not load, as of the
  // last configuration that ran to its end; empty while off.
  Observable<std::vector<VexoModelsEngine::MissingModel>> missingModels;

  // Launch: when a switch is on, turns the features on. The installing
  // and the marker run on a thread of their own and the rest on the main
  // queue once they are done, so the window is never held by the files;
  // setEnabled, enable and disable wait for that thread and have the last
  // word. When the start fails, everything started is stopped, both
  // switches show off and are stored off (the next launch starts with
  // both off), and the error is shown. Call once.
  void start();
  // Whether start()'s work is still under way (its thread, or its end on
  // the main queue).
  bool isStarting() const { return startPending_; }

  // The settings toggles. With a switch on: turns the features on (or
  // updates them) and stores both switches; on failure shows the error,
  // puts the switches back as they were (stopping everything when both
  // were off) and stores nothing. Both off: turns the features off and
  // stores false for both.
  void setEnabled(bool contextReranking, bool typoRecovery);

  // Follows input-source changes (until disable()), installs when the
  // socket is not running yet, starts the socket, writes
  // the marker with the shown switches, configures the engine and asks for
  // a redeploy when the installation changed the Rime configuration.
  // Throws what installing (AppError, std::system_error, YamlError),
  // starting the socket (AppError, std::system_error) or writing the
  // marker (std::system_error) throws; the socket keeps running when only
  // the marker failed.
  void enable();

  // Stops following input-source changes and the engine task in progress,
  // removes the marker, stops the socket (cacheDirectory goes too when
  // nothing else is in it) and unloads the engine. Changes no switch and
  // no stored value.
  // Termination calls it.
  void disable();

  // The localized text that tells the user which file a feature lacks.
  static std::string missingModelMessage(const VexoModelsEngine::MissingModel& missing);

 private:
  void disable(const std::exception_ptr& failure);
  // What start()'s thread did; runs the rest of the start.
  struct Prepared {
    bool needsRedeploy = false;
    std::exception_ptr failure;
  };
  void finishStart(const Prepared& prepared);
  // Waits for start()'s thread; its end, still queued, then does nothing.
  void abandonStart();
  // The part of enable() after installing.
  void finishEnable(bool needsRedeploy, bool markerWritten);
  static void writeEnabledMarker(const std::filesystem::path& folder, bool contextReranking, bool typoRecovery);
  void configureEngine(bool contextReranking, bool typoRecovery);
  void handleInputSourceChange();
  void store(bool contextReranking, bool typoRecovery);
  std::shared_ptr<VexoModelsEngine> engine();
  SerialQueue& configurer();

  std::function<bool()> install_;
  std::shared_ptr<VexoModelsEngine> engine_;
  InputSourceChanges& inputSourceChanges_;
  Subscription inputSourceSubscription_;
  std::unique_ptr<VexoModelsServer> server_;
  // The latest configuration's stop request; disabling asks it too.
  std::stop_source configureStop_;
  // Counts configurations and disablings: only the latest may publish
  // missingModels.
  std::uint64_t configuration_ = 0;
  // Made on first use, so that a service that was never on starts no thread.
  std::unique_ptr<SerialQueue> configurer_;
  // Completions hold it weakly, so none lands on a destroyed service.
  std::shared_ptr<VexoModelsService*> self_;
  bool startPending_ = false;
  // Last: joined before the rest goes.
  std::jthread starter_;
};

}  // namespace vexo
