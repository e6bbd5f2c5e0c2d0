// The application's one window, "vexo-companion": a stack of pages whose
// first is the settings form (scrolled); other pages (the learned words)
// come and go on top of it.
#pragma once

#include <QSize>
#include <QWidget>

#include <optional>

#include "app/SettingsServices.h"

class QMenu;
class QMenuBar;
class QScrollArea;
class QStackedWidget;

namespace vexo {

class SettingsForm;

// Main thread only. Closing it only hides it: the application keeps running.
class MainWindow final : public QWidget {
  Q_OBJECT

 public:
  // `services` is copied; what it points to must outlive the window.
  explicit MainWindow(SettingsServices services, QWidget* parent = nullptr);
  ~MainWindow() override;

  SettingsForm* form() const { return form_; }

  // Shows the window, in front and active.
  void bringForward();
  // Puts `menu` (owned by the caller) in the window's menu bar: the
  // application menu, where Quit is found without the tray.
  void addApplicationMenu(QMenu* menu);
  // Shows `page` (taking ownership) over the form.
  void showPage(QWidget* page);
  // Back to the form; the page shown goes away.
  void showForm();
  // The application became active.
  void refreshAfterActivation();

  // Shown for the first time without a size of its own: as large as the
  // form wants, within the screen's free area (less its frame), so that
  // nothing is cut off where the screen has room; rows added later grow it
  // until the user resizes it.
  void setVisible(bool visible) override;

 signals:
  // The form was rebuilt in a new interface language.
  void languageChanged();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void buildForm();
  void fitToContent();

  SettingsServices services_;
  QMenuBar* menuBar_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  SettingsForm* form_ = nullptr;
  // The size fitToContent gave; another one is the user's.
  std::optional<QSize> fittedSize_;
};

}  // namespace vexo
