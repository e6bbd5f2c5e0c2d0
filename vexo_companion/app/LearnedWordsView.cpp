#include "app/LearnedWordsView.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "app/QtText.h"
#include "app/VerbatimText.h"
#include "foundation/Localization.h"
#include "foundation/UserFacingMessage.h"
#include "library/learned/LearnedFolder.h"
#include "library/LibraryInstallation.h"
#include "library/LibraryOperations.h"
#include "library/LibraryStatus.h"

namespace vexo {

namespace {

enum Page { listPage, loadingPage, emptyPage };

std::vector<std::string> readInstalledWords(std::stop_token) {
  const LibraryInstallation installation = LibraryInstallation::detect();
  return LibraryOperations::learnedWords(library::readLearnedFiles(installation.library.learned));
}

}  // namespace

LearnedWordsView::LearnedWordsView(QWidget* parent) : LearnedWordsView(Environment{}, parent) {}

LearnedWordsView::LearnedWordsView(Environment environment, QWidget* parent)
    : QWidget(parent),
      status_(environment.status ? *environment.status : LibraryStatus::shared()),
      operations_(environment.operations ? *environment.operations : LibraryOperations::shared()),
      readWords_(environment.readWords ? std::move(environment.readWords) : readInstalledWords) {
  auto* column = new QVBoxLayout(this);
  auto* header = new QHBoxLayout();
  auto* backButton = new QToolButton(this);
  backButton->setObjectName("back");
  backButton->setIcon(QIcon::fromTheme("go-previous"));
  backButton->setText(qt(localizedString("back", "Back")));
  backButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  connect(backButton, &QToolButton::clicked, this, &LearnedWordsView::back);
  QLabel* title = verbatimLabel(qt(localizedString("learnedWords", "Learned words")), this);
  title->setObjectName("title");
  QFont font = title->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.2);
  title->setFont(font);
  header->addWidget(backButton);
  header->addWidget(title, 1);
  column->addLayout(header);

  content_ = new QStackedWidget(this);
  list_ = new QListWidget(content_);
  list_->setObjectName("learned-words");
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  content_->insertWidget(listPage, list_);
  auto* loading = new QProgressBar(content_);
  loading->setObjectName("loading");
  loading->setRange(0, 0);
  loading->setTextVisible(false);
  content_->insertWidget(loadingPage, loading);
  QLabel* empty = verbatimLabel(qt(localizedString("noLearnedWords", "No learned words")), content_);
  empty->setObjectName("no-learned-words");
  empty->setAlignment(Qt::AlignCenter);
  content_->insertWidget(emptyPage, empty);
  column->addWidget(content_, 1);

  notExported_ = new QWidget(this);
  notExported_->setObjectName("not-exported");
  auto* notExportedRow = new QHBoxLayout(notExported_);
  notExportedRow->setContentsMargins(0, 0, 0, 0);
  QLabel* why = verbatimLabel(
      qt(localizedString("learnedWordsNotExported",
                         "Rime was in use when this page opened, so words it learned since its last export are "
                         "not listed yet.")),
      notExported_);
  why->setWordWrap(true);
  exportButton_ = new QPushButton(qt(localizedString("exportLearnedWordsNow", "Export from Rime now")), notExported_);
  exportButton_->setObjectName("export-now");
  connect(exportButton_, &QPushButton::clicked, this, &LearnedWordsView::exportNow);
  notExportedRow->addWidget(why, 1);
  notExportedRow->addWidget(exportButton_);
  column->addWidget(notExported_);

  revision_ = status_.revision.subscribe([this](const std::int64_t&) { loadWords(); });
  refresh();
}

LearnedWordsView::~LearnedWordsView() { stop_.request_stop(); }

void LearnedWordsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!started_) {
    started_ = true;
    initialLoad();
  }
}

void LearnedWordsView::initialLoad() {
  LibraryOperations& operations = operations_;
  operations_.start([&operations](std::stop_token stop) { operations.requestRimeSync(true, stop); },
                    [self = QPointer(this)](std::exception_ptr error) {
                      // A page that went away asks for nothing more.
                      if (!self) return;
                      if (error && !LibraryStatus::isCancellation(error, self->stop_.stop_requested())) {
                        try {
                          std::rethrow_exception(error);
                        } catch (const MaintenanceDeferred&) {
                          // The input method may be in use: list what is on
                          // disk, and say what it lacks.
                          self->exportDeferred_ = true;
                        } catch (...) {
                          self->setError(userFacingMessage(error));
                        }
                      }
                      self->loadWords();
                    },
                    stop_.get_token());
}

void LearnedWordsView::exportNow() {
  if (exporting_) return;
  exporting_ = true;
  refresh();
  LibraryOperations& operations = operations_;
  operations_.start([&operations](std::stop_token stop) { operations.requestRimeSync(false, stop); },
                    [self = QPointer(this)](std::exception_ptr error) {
                      if (!self) return;
                      self->exporting_ = false;
                      if (error && !LibraryStatus::isCancellation(error, self->stop_.stop_requested())) {
                        self->setError(userFacingMessage(error));
                      } else if (!error) {
                        self->exportDeferred_ = false;
                      }
                      self->refresh();
                      self->loadWords();
                    },
                    stop_.get_token());
}

void LearnedWordsView::loadWords(std::function<void()> then) {
  const std::uint64_t load = ++loadsStarted_;
  auto words = std::make_shared<std::vector<std::string>>();
  operations_.start([words, read = readWords_](std::stop_token stop) { *words = read(stop); },
                    [self = QPointer(this), load, words, then = std::move(then)](std::exception_ptr error) {
                      if (!self) return;
                      if (load > self->newestShown_ && !(error && LibraryStatus::isCancellation(error, false))) {
                        self->newestShown_ = load;
                        if (error) {
                          if (!self->words_) self->words_.emplace();
                          self->setError(userFacingMessage(error));
                        } else {
                          self->words_ = std::move(*words);
                        }
                        self->refresh();
                      }
                      if (then) then();
                    },
                    stop_.get_token());
}

void LearnedWordsView::deleteWord(const std::string& word) {
  if (deleting_) return;
  deleting_ = true;
  refresh();
  LibraryOperations& operations = operations_;
  LibraryStatus* status = &status_;
  // Not tied to the page: a deletion that began finishes, and its sync
  // runs, after the page is gone.
  operations_.start([&operations, word](std::stop_token stop) { operations.deleteLearnedWord(word, stop); },
                    [self = QPointer(this), status](std::exception_ptr error) {
                      if (!error) {
                        // Reloads this page through its revision handler.
                        status->revision.set(status->revision.get() + 1);
                        status->sync(true);
                        if (self) {
                          self->deleting_ = false;
                          self->refresh();
                        }
                        return;
                      }
                      if (!self) return;
                      const std::string message = userFacingMessage(error);
                      // Show what the snapshots hold now, then say what failed.
                      self->loadWords([self, message] {
                        if (!self) return;
                        self->setError(message);
                        self->deleting_ = false;
                        self->refresh();
                      });
                    });
}

void LearnedWordsView::setError(std::string message) {
  error_ = std::move(message);
  if (!alert_) {
    alert_ = changeAlert(this);
    alert_->setObjectName("error-alert");
    connect(alert_, &QMessageBox::finished, this, &LearnedWordsView::dismissError);
  }
  alert_->setText(qt(*error_));
  alert_->open();
}

void LearnedWordsView::dismissError() { error_.reset(); }

void LearnedWordsView::refresh() {
  list_->setEnabled(!deleting_);
  notExported_->setVisible(exportDeferred_);
  exportButton_->setEnabled(!exporting_);
  if (!words_) {
    content_->setCurrentIndex(error_ ? listPage : loadingPage);
  } else if (words_->empty()) {
    content_->setCurrentIndex(emptyPage);
  } else {
    content_->setCurrentIndex(listPage);
  }

  std::vector<std::string> shown;
  for (int row = 0; row < list_->count(); ++row) {
    shown.push_back(list_->item(row)->data(Qt::UserRole).toString().toStdString());
  }
  const std::vector<std::string> wanted = words_.value_or(std::vector<std::string>());
  if (shown == wanted) return;
  list_->clear();
  for (const std::string& word : wanted) {
    auto* item = new QListWidgetItem(list_);
    item->setData(Qt::UserRole, qt(word));
    auto* row = new QWidget(list_);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(4, 0, 4, 0);
    // The word as it is: no lookup, no markup.
    QLabel* label = verbatimLabel(qt(word), row);
    auto* remove = new QToolButton(row);
    remove->setObjectName("delete");
    remove->setIcon(QIcon::fromTheme("edit-delete"));
    const QString deleteText = qt(localizedString("delete", "Delete"));
    remove->setText(deleteText);
    remove->setToolTip(deleteText);
    remove->setAccessibleName(deleteText);
    remove->setAutoRaise(true);
    connect(remove, &QToolButton::clicked, this, [this, word] { deleteWord(word); });
    layout->addWidget(label);
    layout->addStretch();
    layout->addWidget(remove);
    item->setSizeHint(row->sizeHint());
    list_->setItemWidget(item, row);
  }
}

}  // namespace vexo
