// Whether the input method is deploying a Rime user folder right now, told
// from the folder itself, and a bounded wait for that deployment to end.
//
// librime (1.8.5, as Fcitx5's Rime addon runs it) holds no lock while it
// deploys: its workspace update rewrites the compiled files under "build"
// in place, one after another, and only at its end records the time, in
// whole seconds, as user.yaml's "var/last_build_time". A compiled file
// newer than that record, changed a short while ago, is a deployment
// under way (Fcitx5 deploying at login, or after a redeploy request).
// Between two files librime may compile a dictionary without writing
// anything (tens of seconds for a large word list on a slow machine), so
// "a short while" is generous.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>

namespace vexo {

class RimeDeployment {
 public:
  // How long after its last write to "build" an unfinished deployment
  // still counts as under way.
  static constexpr std::chrono::seconds kQuietLimit{30};

  // Whether a deployment of `rimeFolder` looks under way now. Any thread;
  // reads the folder afresh, keeps no state; unreadable parts count as
  // "no deployment".
  static bool underWay(const std::filesystem::path& rimeFolder);

  // Waits until no deployment of `rimeFolder` is under way, at most
  // `bound`, watching the folder and its "build" folder (inotify) between
  // checks. Returns true when none is under way any more (at once when
  // there was none), false when the bound passed or `stop` was asked
  // first. Blocks the calling thread; any thread.
  static bool waitUntilDone(const std::filesystem::path& rimeFolder, std::chrono::milliseconds bound,
                            std::stop_token stop = {});
};

}  // namespace vexo
