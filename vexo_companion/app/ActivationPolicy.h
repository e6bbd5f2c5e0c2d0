// Where the application shows itself besides its window: the tray item
// (the menu-bar item's stand-in) while "showMenuBarIcon" is on and a tray
// exists; otherwise only the window, which a second launch brings back.
#pragma once

#include <functional>
#include <optional>

class QSystemTrayIcon;

namespace vexo {

class MainWindow;

// Main thread only. Both objects are borrowed and must outlive it.
class ActivationPolicy {
 public:
  ActivationPolicy(QSystemTrayIcon& tray, MainWindow& window, std::function<bool()> trayAvailable);

  // Shows the tray item for true (where a tray exists) and hides it for
  // false. The same choice as the current one does nothing; a change made
  // while the window is active keeps it active and in front.
  void apply(bool showTray);
  std::optional<bool> current() const { return current_; }

 private:
  QSystemTrayIcon& tray_;
  MainWindow& window_;
  std::function<bool()> trayAvailable_;
  std::optional<bool> current_;
};

}  // namespace vexo
