// The installed Rime front end, standing in for the input method's
// application bundle: where its Lua plugin and its shipped Rime data are.
#pragma once

#include <filesystem>
#include <optional>

namespace vexo {

// On Linux the front end is Fcitx5 with its Rime addon, which runs the
// system librime: the plugin and the data are the system's.
class InputMethodBundle {
 public:
  // The front end when its Rime addon is installed: an addon file
  // "fcitx5/addon/rime.conf" in one of the data folders of
  // $XDG_DATA_DIRS (default /usr/local/share:/usr/share), read at call
  // time. Never fails.
  static std::optional<InputMethodBundle> find();

  // The addon file that identifies the front end.
  const std::filesystem::path& location() const { return location_; }
  // The Lua plugin the engine loads (the system librime's
  // rime-plugins/librime-lua.so).
  std::filesystem::path luaPlugin() const;
  // The shipped Rime data folder (/usr/share/rime-data).
  std::filesystem::path sharedSupport() const;

 private:
  explicit InputMethodBundle(std::filesystem::path location) : location_(std::move(location)) {}
  std::filesystem::path location_;
};

}  // namespace vexo
