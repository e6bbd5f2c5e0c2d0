// The learned-words page: the words the input method has learned, most used
// first, each with a delete button. It asks the input method for fresh
// snapshots when it first comes on screen, and reloads whenever the library
// status's revision grows (a finished sync or deletion).
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/Subscription.h"

class QLabel;
class QListWidget;
class QMessageBox;
class QPushButton;
class QStackedWidget;

namespace vexo {

class LibraryOperations;
class LibraryStatus;

// Main thread only; the disk work runs on workers of LibraryOperations.
class LearnedWordsView : public QWidget {
  Q_OBJECT

 public:
  // What the page works with; each empty member means the application's.
  struct Environment {
    // null: LibraryStatus::shared().
    LibraryStatus* status = nullptr;
    // Runs the work and answers the export requests and deletions; null:
    // LibraryOperations::shared().
    LibraryOperations* operations = nullptr;
    // The word list as the snapshots on disk give it, on a worker; null:
    // the detected installation's sync folder through
    // LibraryOperations::learnedWords.
    std::function<std::vector<std::string>(std::stop_token)> readWords;
  };

  explicit LearnedWordsView(QWidget* parent = nullptr);
  explicit LearnedWordsView(Environment environment, QWidget* parent = nullptr);
  // Stops the work this page started, except a deletion, which finishes
  // (and syncs) without it.
  ~LearnedWordsView() override;

  // Reads the list afresh; `then` runs on the main thread once this load
  // is over, whether or not its outcome was shown.
  void loadWords(std::function<void()> then = {});
  // Deletes `word` everywhere unless a deletion is running.
  void deleteWord(const std::string& word);

  // none until the first load is over; then never none again.
  const std::optional<std::vector<std::string>>& words() const { return words_; }
  bool isDeleting() const { return deleting_; }
  // The text of the last failure, until the alert is dismissed.
  const std::optional<std::string>& error() const { return error_; }
  // Whether the export asked for on coming on screen gave way (Rime was, or
  // may have been, in use): the list then lacks what Rime learned since its
  // last export, which the page says, offering the export at once.
  bool exportDeferred() const { return exportDeferred_; }
  // The user's own request: Rime exports now, in use or not; then the list
  // is read again.
  void exportNow();

 signals:
  void back();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void initialLoad();
  void setError(std::string message);
  void dismissError();
  void refresh();

  LibraryStatus& status_;
  LibraryOperations& operations_;
  std::function<std::vector<std::string>(std::stop_token)> readWords_;
  std::optional<std::vector<std::string>> words_;
  bool deleting_ = false;
  std::optional<std::string> error_;
  bool started_ = false;
  bool exportDeferred_ = false;
  bool exporting_ = false;
  // Loads overlap (each on its own worker) and may finish in any order:
  // only one newer than every load shown so far may replace the list, so a
  // slow load from before a deletion never brings the deleted word back.
  std::uint64_t loadsStarted_ = 0;
  std::uint64_t newestShown_ = 0;
  std::stop_source stop_;

  QStackedWidget* content_ = nullptr;
  QListWidget* list_ = nullptr;
  QWidget* notExported_ = nullptr;
  QPushButton* exportButton_ = nullptr;
  QMessageBox* alert_ = nullptr;

  // Declared last: destroyed first.
  Subscription revision_;
};

}  // namespace vexo
