#include "app/MainWindow.h"

#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QScrollBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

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
  QSize wanted = form_->sizeHint() + QSize(2 * scroll_->frameWidth(), 2 * scroll_->frameWidth());
  if (menuBar_ != nullptr) wanted.rheight() += menuBar_->sizeHint().height();
  QSize room(wanted);
  if (const QScreen* shown = screen()) {
    room = shown->availableGeometry().size() - QSize(kFrameAllowance / 2, kFrameAllowance);
  }
  // Cut in height: the vertical scroll bar takes its width from the form.
  if (wanted.height() > room.height()) wanted.rwidth() += scroll_->verticalScrollBar()->sizeHint().width();
  resize(wanted.boundedTo(room).expandedTo(minimumSize()));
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
