// The folders the system works in, computed from HOME and the XDG variables
// at every call, so tests can point them at a temporary home.
#pragma once

#include <filesystem>

namespace vexo::locations {

// $HOME when absolute, else the password database's home of the current
// user. Throws std::system_error when neither gives an absolute path.
std::filesystem::path home();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path configHome();
// $XDG_CACHE_HOME when absolute, else ~/.cache. Stands for Library/Caches.
std::filesystem::path cachesFolder();
// $XDG_DATA_HOME when absolute, else ~/.local/share. Stands for
// Library/Application Support.
std::filesystem::path applicationSupportFolder();
// Fcitx5's Rime user folder: <data home>/fcitx5/rime.
std::filesystem::path rimeUserFolder();
// The system librime's plugin folder and stock data folder.
std::filesystem::path rimePluginFolder();
std::filesystem::path rimeSharedDataFolder();

}  // namespace vexo::locations
