#include "app/MainWindow.h"

#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QScrollBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "app/LearnedWordsView.h"
#include "app/SettingsForm.h"

namespace vexo {

MainWindow::MainWindow(SettingsServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
  setObjectName("mainWindow");
  // A fixed name, the same in every language.
  setWindowTitle(QStringLiteral("vexo-companion"));
  setMinimumSize(500, 480);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  pages_ = new QStackedWidget(this);
  scroll_ = new QScrollArea(pages_);
  scroll_->setWidgetResizable(true);
  pages_->addWidget(scroll_);
  layout->addWidget(pages_);
  buildForm();
}

MainWindow::~MainWindow() = default;

void MainWindow::buildForm() {
  form_ = new SettingsForm(services_);
  scroll_->setWidget(form_);  // deletes the form it replaces
  form_->installEventFilter(this);
  connect(form_, &SettingsForm::languageChanged, this, [this] {
    // The old form is still inside its own signal: build anew afterwards.
    QMetaObject::invokeMethod(
        this,
        [this] {
          buildForm();
          emit languageChanged();
        },
        Qt::QueuedConnection);
  });
  connect(form_, &SettingsForm::openLearnedWords, this, [this] {
    if (!services_.makeLearnedWordsView) return;
    LearnedWordsView* page = services_.makeLearnedWordsView();
    connect(page, &LearnedWordsView::back, this, &MainWindow::showForm);
    showPage(page);
  });
}

void MainWindow::setVisible(bool visible) {
  // Qt's own first size holds a window to two thirds of the screen.
  if (visible && !testAttribute(Qt::WA_Resized)) fitToContent();
  QWidget::setVisible(visible);
}

void MainWindow::fitToContent() {
  // Room for the window manager's title bar and borders, unknown before
  // the window is first shown.
  constexpr int kFrameAllowance = 48;
  const int frame = 2 * scroll_->frameWidth();
  QSize room(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  if (const QScreen* shown = screen()) {
    room = shown->availableGeometry().size() - QSize(kFrameAllowance / 2, kFrameAllowance);
  }
  const int chrome = menuBar_ != nullptr ? menuBar_->sizeHint().height() : 0;
  int width = std::min(std::max(form_->sizeHint().width() + frame, minimumWidth()), room.width());
  // Wrapped lines take the height they need at that width.
  int height = form_->sizeHint().height();
  if (form_->hasHeightForWidth()) height = std::max(height, form_->heightForWidth(width - frame));
  height += frame + chrome;
  if (height > room.height()) {
    // Cut in height: the vertical scroll bar takes its width from the form.
    width = std::min(width + scroll_->verticalScrollBar()->sizeHint().width(), room.width());
    height = room.height();
  }
  resize(QSize(width, height).expandedTo(minimumSize()));
  fittedSize_ = size();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Rows that come later (a status line, a note) grow the window with
  // them, until the user gives it a size of their own.
  if (watched == form_ && event->type() == QEvent::LayoutRequest && isVisible() && fittedSize_ &&
      size() == *fittedSize_) {
    QMetaObject::invokeMethod(this, [this] {
      if (fittedSize_ && size() == *fittedSize_) fitToContent();
    }, Qt::QueuedConnection);
  }
  return QWidget::eventFilter(watched, event);
}

void MainWindow::bringForward() {
  show();
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

void MainWindow::addApplicationMenu(QMenu* menu) {
  if (menuBar_ == nullptr) {
    menuBar_ = new QMenuBar(this);
    layout()->setMenuBar(menuBar_);
  }
  menuBar_->addMenu(menu);
}

void MainWindow::showPage(QWidget* page) {
  showForm();
  pages_->addWidget(page);
  pages_->setCurrentWidget(page);
}

void MainWindow::showForm() {
  while (pages_->count() > 1) {
    QWidget* page = pages_->widget(pages_->count() - 1);
    pages_->removeWidget(page);
    page->deleteLater();  // it may be the sender of the request
  }
  pages_->setCurrentWidget(scroll_);
}

void MainWindow::refreshAfterActivation() {
  form_->refreshAfterActivation();
  if (services_.becameActive) services_.becameActive();
}

}  // namespace vexo
