#include "app/VerbatimText.h"

#include <QLabel>
#include <QMessageBox>

#include "foundation/Localization.h"

namespace vexo {

QLabel* verbatimLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

QMessageBox* changeAlert(QWidget* parent, const QString& message) {
  auto* alert = new QMessageBox(
      QMessageBox::Warning,
      QString::fromStdString(localizedString("cannotCompleteThisChange", "Cannot complete this change")), QString(),
      QMessageBox::Ok, parent);
  alert->setTextFormat(Qt::PlainText);
  alert->setText(message);
  return alert;
}

}  // namespace vexo
