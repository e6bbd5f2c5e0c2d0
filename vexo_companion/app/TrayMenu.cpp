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
  if (actions_.open) {
    QAction* open = addAction(QString::fromStdString(localizedString("openVexoCompanion", "Open vexo-companion")));
    open->setObjectName("open");
    connect(open, &QAction::triggered, this, [this] { actions_.open(); });
  }
  if (updater_.isConfigured()) {
    QAction* check =
        addAction(QString::fromStdString(localizedString("checkForUpdates", "Check for Updates…")));
    check->setObjectName("checkForUpdates");
    check->setEnabled(updater_.canCheckForUpdates());
    connect(check, &QAction::triggered, this, [this] { actions_.checkForUpdates(); });
  }
  if (!actions().isEmpty()) addSeparator();
  QAction* quit = addAction(QString::fromStdString(localizedString("quitVexoCompanion", "Quit vexo-companion")));
  quit->setObjectName("quit");
  // The desktop's own Quit keys where its theme names them; offscreen and
  // bare X11 sessions name none, and Ctrl+Q is then the one to expect.
  QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
  if (keys.isEmpty()) keys.append(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit->setShortcuts(keys);
  connect(quit, &QAction::triggered, this, [this] { actions_.quit(); });
}

}  // namespace vexo
