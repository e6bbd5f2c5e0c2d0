#include "app/ActivationPolicy.h"

#include <QSystemTrayIcon>

#include <utility>

#include "app/MainWindow.h"

namespace vexo {

ActivationPolicy::ActivationPolicy(QSystemTrayIcon& tray, MainWindow& window, std::function<bool()> trayAvailable)
    : tray_(tray), window_(window), trayAvailable_(std::move(trayAvailable)) {}

void ActivationPolicy::apply(bool showTray) {
  if (current_ == showTray) return;
  current_ = showTray;
  const bool wasActive = window_.isVisible() && window_.isActiveWindow();
  tray_.setVisible(showTray && trayAvailable_ && trayAvailable_());
  if (wasActive) window_.bringForward();
}

}  // namespace vexo
