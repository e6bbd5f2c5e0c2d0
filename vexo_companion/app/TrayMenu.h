// The tray item's menu, standing in for the menu-bar menu: open the
// window, check for updates (only when an update feed is configured), quit.
// Without an open action it is the window's application menu: the update
// check and Quit, whose shortcut (Ctrl+Q) works while the window is active.
#pragma once

#include <QMenu>

#include <functional>

namespace vexo {

class Updater;

// Main thread only.
class TrayMenu final : public QMenu {
 public:
  struct Actions {
    // Empty: no "Open vexo-companion" entry.
    std::function<void()> open;
    std::function<void()> checkForUpdates;
    std::function<void()> quit;
  };

  TrayMenu(const Updater& updater, Actions actions, QWidget* parent = nullptr);

  // Builds the entries again, their texts looked up in the interface
  // language now applied.
  void rebuild();

 private:
  const Updater& updater_;
  Actions actions_;
};

}  // namespace vexo
