// The real Fcitx5 with its Rime addon, headless and private to one test:
// for end-to-end tests of what the system asks of the input method.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/PrivateSessionBus.h"
#include "kit/TempDir.h"

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

namespace vexo::test {

// For its life, HOME and the XDG home folders (config, data, cache, state,
// runtime) point into a fresh temporary home and DBUS_SESSION_BUS_ADDRESS
// at a private bus; the previous values come back after. Fcitx5 runs there
// with only its D-Bus, D-Bus front end, keyboard and Rime addons, and one
// input context of its own (created over the D-Bus front end) has the focus
// with Rime as its input method, so CurrentInputMethod() answers "rime".
//
// Rime's user folder starts with a schema list of luna_pinyin_simp alone,
// which keeps the first deploy short.
//
// Not thread-safe: use it from the thread that made it. Fcitx5 is killed
// should that thread end first.
class Fcitx5Session {
 public:
  struct Options {
    // Written to installation.yaml before Fcitx5 starts; without one,
    // librime makes up an id at its first deploy.
    std::optional<std::string> installationId;
  };

  // Why Fcitx5 with Rime cannot run here (the program or its Rime addon is
  // not installed), or empty when it can.
  static std::string unavailable();

  // Starts Fcitx5 and waits (bounded) until Rime has deployed and takes
  // keys. Throws std::runtime_error, with Fcitx5's log, when it does not
  // come up.
  explicit Fcitx5Session(Options options = {});
  // Asks Fcitx5 to exit and waits for it (bounded); kills it if it stays.
  ~Fcitx5Session();
  Fcitx5Session(const Fcitx5Session&) = delete;
  Fcitx5Session& operator=(const Fcitx5Session&) = delete;

  // Presses and releases each key of `keys` (printable ASCII: letters to
  // spell, space to take the highlighted candidate, digits to pick one)
  // and returns the text Fcitx5 committed meanwhile. Input left in the
  // composition stays there. Throws std::invalid_argument for other
  // characters, std::runtime_error when a call to Fcitx5 fails.
  std::string type(std::string_view keys);

  // Rime's first page of candidates for `input` typed into an empty
  // composition, as Fcitx5 shows them: each the candidate's text, followed
  // by a space and its comment when it has one. The composition is
  // cancelled afterwards; nothing is committed. Throws as type() does, and
  // when typing `input` commits anything.
  std::vector<std::string> candidates(std::string_view input);

  // Taps a modifier key alone, as the user taps left Shift: its press, then
  // its release carrying `mask`, the modifier state it set (X's ShiftMask
  // is 1). Throws std::runtime_error when a call to Fcitx5 fails.
  void tapModifier(unsigned keysym, unsigned mask);

  // The input method of the session's input context, as Fcitx5's
  // CurrentInputMethod() answers it. Throws std::runtime_error when the
  // call fails.
  std::string inputMethod();

  // Makes `name` ("rime", "keyboard-us") the input method of the session's
  // input context. Throws std::runtime_error when the call fails.
  void setInputMethod(const std::string& name);

  // SetConfig("fcitx://config/addon/rime/sync" or ".../deploy", "") on
  // Fcitx5's controller, then waits (bounded) until Rime has finished and
  // takes keys again. Throws std::runtime_error when either fails.
  void requestSync();
  void requestDeploy();

  // Waits (bounded) until Rime takes keys: after a sync or deploy someone
  // else asked for. Throws std::runtime_error, with Fcitx5's log, when it
  // does not.
  void waitForRime();

  const std::filesystem::path& home() const { return home_.path(); }
  // $XDG_DATA_HOME/fcitx5/rime.
  std::filesystem::path rimeFolder() const;
  // Where Rime writes this installation's snapshots and reads the others':
  // installation.yaml's sync_dir, else the Rime folder's "sync".
  std::filesystem::path syncFolder() const;
  // installation.yaml's installation_id; empty before the first deploy.
  std::string installationId() const;
  // What Fcitx5 and librime have written to their output so far.
  std::string log() const;

  // Waits (bounded) until `file` exists and its content satisfies `holds`
  // (when given). Returns whether it did.
  static bool waitForFile(const std::filesystem::path& file,
                          const std::function<bool(const std::string&)>& holds = {},
                          std::chrono::milliseconds bound = std::chrono::seconds(30));

 private:
  struct Child {
    pid_t pid = -1;
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Stops a Fcitx5 still running: SIGTERM, a bounded wait, SIGKILL.
    ~Child();
    // Waits up to `bound` for it to exit, then kills it.
    void stop(std::chrono::milliseconds bound);
  };
  struct Client {
    sd_bus* bus = nullptr;
    sd_bus_slot* filter = nullptr;
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();
  };

  void writeSettings(const Options& options);
  void spawn();
  void waitForName();
  void createInputContext();
  // Presses (and releases) one key; returns whether Fcitx5 took the press.
  bool press(unsigned keysym, unsigned releaseState = 0);
  void controllerCall(const char* member, const std::function<int(sd_bus_message*)>& append);
  [[noreturn]] void fail(const std::string& what) const;
  // Collects the input context's commits and candidates.
  void received(sd_bus_message* message);

  TempDir home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::optional<PrivateSessionBus> bus_;
  Child child_;
  Client client_;
  std::string inputContext_;
  std::string committed_;
  std::vector<std::string> shownCandidates_;
};

// Candidates as one line, " | " between them, for failure messages.
std::string joinedCandidates(const std::vector<std::string>& candidates);

}  // namespace vexo::test
