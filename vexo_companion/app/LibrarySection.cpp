#include "app/LibrarySection.h"

#include <QIcon>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/Localization.h"

namespace vexo {

LibrarySection::LibrarySection(QWidget* parent) : QGroupBox(parent) {
  setTitle(QString::fromStdString(localizedString("rimeLibrary", "Rime library")));
  auto* column = new QVBoxLayout(this);
  auto* open = new QPushButton(QIcon::fromTheme("accessories-dictionary"),
                               QString::fromStdString(localizedString("learnedWords", "Learned words")), this);
  open->setObjectName("open-rime-library");
  open->setFlat(true);
  connect(open, &QPushButton::clicked, this, &LibrarySection::openLearnedWords);
  column->addWidget(open);
}

}  // namespace vexo
