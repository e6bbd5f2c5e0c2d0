// Texts shown as they are written. A QLabel or QMessageBox given a text that
// looks like markup renders it as rich text, so a folder or file name such
// as "<b>x</b>" would show as bold "x" (and an <img> or a link would load
// or act). Messages here carry file names and other outside text: every
// label and alert that shows one is built through these.
#pragma once

#include <QString>

class QLabel;
class QMessageBox;
class QWidget;

namespace vexo {

// A label showing `text` verbatim. Owned by `parent` (none: the caller).
QLabel* verbatimLabel(const QString& text, QWidget* parent = nullptr);

// The alert a change that cannot be completed shows: the title "Cannot
// complete this change" in the interface language, `message` verbatim, and
// an OK button. Owned by `parent`; not shown yet (open() shows it
// window-modal). Main thread only.
QMessageBox* changeAlert(QWidget* parent, const QString& message = QString());

}  // namespace vexo
