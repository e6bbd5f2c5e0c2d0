// The settings form's library section: the way to the learned-words page.
#pragma once

#include <QGroupBox>

namespace vexo {

// Main thread only. The window shows the page; this section only asks.
class LibrarySection : public QGroupBox {
  Q_OBJECT

 public:
  explicit LibrarySection(QWidget* parent = nullptr);

 signals:
  void openLearnedWords();
};

}  // namespace vexo
