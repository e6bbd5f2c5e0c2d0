#include "app/TrayMenu.h"

#include <QAction>
#include <QKeySequence>

#include <utility>

#include "app/Updater.h"
#include "foundation/Localization.h"

namespace vexo {

TrayMenu::TrayMenu(const Updater& updater, Actions actions, QWidget* parent)
    : QMenu(parent), updater_(updater), actions_(std::move(actions)) {
  rebuild();
}

void TrayMenu::rebuild() {
  clear();
  QAction* open = addAction(QString::fromStdString(localizedString("openVexoCompanion", "Open vexo-companion")));
  open->setObjectName("open");
  connect(open, &QAction::triggered, this, [this] { actions_.open(); });
  if (updater_.isConfigured()) {
    QAction* check =
        addAction(QString::fromStdString(localizedString("checkForUpdates", "Check for Updates…")));
    check->setObjectName("checkForUpdates");
    check->setEnabled(updater_.canCheckForUpdates());
    connect(check, &QAction::triggered, this, [this] { actions_.checkForUpdates(); });
  }
  addSeparator();
  QAction* quit = addAction(QString::fromStdString(localizedString("quitVexoCompanion", "Quit vexo-companion")));
  quit->setObjectName("quit");
  quit->setShortcut(QKeySequence::Quit);
  connect(quit, &QAction::triggered, this, [this] { actions_.quit(); });
}

}  // namespace vexo
