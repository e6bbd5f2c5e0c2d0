#include "app/LibrarySection.h"

#include <QIcon>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "foundation/Localization.h"

namespace vexo {

LibrarySection::LibrarySection(QWidget* parent) : QGroupBox(parent) {
  setTitle(QString::fromStdString(localizedString("rimeLibrary", "Rime library")));
  auto* column = new QVBoxLayout(this);
  // A plain button, drawn as one: a flat one reads as a heading, and the
  // theme may have no icon to tell it apart.
  auto* open = new QPushButton(QIcon::fromTheme("accessories-dictionary",
                                                style()->standardIcon(QStyle::SP_FileDialogContentsView)),
                               QString::fromStdString(localizedString("learnedWords", "Learned words")), this);
  open->setObjectName("open-rime-library");
  open->setCursor(Qt::PointingHandCursor);
  connect(open, &QPushButton::clicked, this, &LibrarySection::openLearnedWords);
  column->addWidget(open, 0, Qt::AlignLeft);
}

}  // namespace vexo
