// The Rime front ends on this computer and their data and sync folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/InputMethodBundle.h"

namespace vexo {

// One detected Rime data folder. Its identity is the data folder's path.
struct RimeInstallation {
  // "Fcitx5" when found through the installed front end, else "Rime".
  std::string name;
  std::filesystem::path dataDirectory;
  // Where the front end writes its user-dictionary snapshots; absent when
  // the settings file exists but cannot be read or decoded.
  std::optional<std::filesystem::path> syncDirectory;
  // The localized reason why syncDirectory is absent.
  std::optional<std::string> detectionError;
  // True only for the installation found through the front end: the input
  // method can be asked to export snapshots and to redeploy.
  bool canExportWithSquirrel = false;

  // Builds one installation and resolves its sync folder from
  // "installation.yaml" ("sync_dir": a leading "~" is the home folder, a
  // relative path lies inside the data folder, "." and ".." are resolved
  // without touching the disk; absent or empty: data folder + "sync").
  RimeInstallation(std::string name, std::filesystem::path dataDirectory,
                   bool canExportWithSquirrel);

  const std::filesystem::path& id() const { return dataDirectory; }

  // The input method front end when it is installed. Never fails.
  static std::optional<InputMethodBundle> squirrelApplicationURL();

  // At most one entry, for Fcitx5's Rime folder ($XDG_DATA_HOME/fcitx5/rime,
  // XDG_DATA_HOME counting only when absolute): "Fcitx5" whenever the front
  // end is installed, whether or not the folder exists yet; "Rime" when only
  // the folder exists. Looks at the disk afresh; never fails; any thread.
  static std::vector<RimeInstallation> detect();
};

}  // namespace vexo
