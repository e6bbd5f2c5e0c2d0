// The tray item's menu, standing in for the menu-bar menu: open the
// window, check for updates (only when an update feed is configured), quit.
#pragma once

#include <QMenu>

#include <functional>

namespace vexo {

class Updater;

// Main thread only.
class TrayMenu final : public QMenu {
 public:
  struct Actions {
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
