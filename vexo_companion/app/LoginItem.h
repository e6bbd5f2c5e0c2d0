// Opening the application at login: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/vexo-companion.desktop), which every desktop
// that follows the XDG autostart rules starts at login.
#pragma once

#include <filesystem>

namespace vexo {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Whether the application opens at login now.
  virtual bool isEnabled() const = 0;
  // Throw std::system_error when the entry cannot be written or removed;
  // the state is then unchanged.
  virtual void enable() = 0;
  virtual void disable() = 0;
};

// Main thread only (it is the settings form's).
class XdgAutostartItem final : public LoginItem {
 public:
  // The entry "<autostartFolder>/vexo-companion.desktop" starting
  // `executable`.
  XdgAutostartItem(std::filesystem::path autostartFolder, std::filesystem::path executable);
  // The user's autostart folder as the environment names it now, starting
  // this process's executable. Throws std::system_error without a home.
  static XdgAutostartItem forThisProgram();

  // True when the entry exists and is not hidden (Hidden=true, or
  // X-GNOME-Autostart-enabled=false, turn an entry off).
  bool isEnabled() const override;
  // Replaces the entry atomically, creating the folder.
  void enable() override;
  // Removes the entry; an absent one is no failure.
  void disable() override;

  std::filesystem::path entryPath() const { return folder_ / "vexo-companion.desktop"; }

  // The Exec value that runs `executable` with no arguments: quoted, with
  // the characters the desktop entry rules reserve escaped. Throws
  // std::system_error (EINVAL) for a path holding a line break, which an
  // entry cannot carry.
  static std::string execValue(const std::filesystem::path& executable);

 private:
  std::filesystem::path folder_;
  std::filesystem::path executable_;
};

}  // namespace vexo
