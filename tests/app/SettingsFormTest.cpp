// The settings form over fake services: every switch reaches its service
// and then shows what the service publishes, errors come up in alerts that
// clear them when dismissed, the installation rows follow what is
// detected and stored, and the login item's failures are shown.
#include "app/SettingsForm.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/FakeSettingsServices.h"
#include "app/VerbatimCheck.h"
#include "kit/TempDir.h"
#include "foundation/InterfaceLanguage.h"
#include "foundation/MacDictionarySync.h"
#include "app/ProcessEvents.h"

namespace vexo {
namespace {

template <class W>
W* child(QWidget& parent, const char* name) {
  W* found = parent.findChild<W*>(name);
  EXPECT_NE(found, nullptr) << "no widget " << name;
  return found;
}

// A user's click: a checkbox that is shown reacts to the mouse.
void click(QCheckBox* box) {
  ASSERT_NE(box, nullptr);
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

using test::settle;

class SettingsFormTest : public testing::Test {
 protected:
  void SetUp() override { InterfaceLanguage(InterfaceLanguage::english).apply(); }
  void TearDown() override { InterfaceLanguage(InterfaceLanguage::system).apply(); }

  SettingsForm& show() {
    form_ = std::make_unique<SettingsForm>(fakes_.services());
    form_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(form_.get()));
    return *form_;
  }

  test::FakeSettingsServices fakes_;
  std::unique_ptr<SettingsForm> form_;
};

// Each feature toggle calls its own controller with the new value and then
// shows what the controller publishes.
TEST_F(SettingsFormTest, EachFeatureSwitchReachesItsService) {
  fakes_.screenWords.emplace();
  SettingsForm& form = show();

  click(child<QCheckBox>(form, SettingsForm::kAutoSwitch));
  EXPECT_EQ(fakes_.autoSwitch.calls, std::vector<bool>{true});
  EXPECT_TRUE(child<QCheckBox>(form, SettingsForm::kAutoSwitch)->isChecked());

  click(child<QCheckBox>(form, SettingsForm::kScreenWords));
  EXPECT_EQ(fakes_.screenWords->calls, std::vector<bool>{true});
  EXPECT_TRUE(child<QCheckBox>(form, SettingsForm::kScreenWords)->isChecked());

  // Models: each toggle passes its new value with the other as shown.
  fakes_.models.typoRecovery.set(true);
  EXPECT_TRUE(child<QCheckBox>(form, SettingsForm::kTypoRecovery)->isChecked()) << "published values show at once";
  click(child<QCheckBox>(form, SettingsForm::kContextReranking));
  click(child<QCheckBox>(form, SettingsForm::kTypoRecovery));
  EXPECT_EQ(fakes_.models.calls, (std::vector<std::pair<bool, bool>>{{true, true}, {true, false}}));
  EXPECT_TRUE(child<QCheckBox>(form, SettingsForm::kContextReranking)->isChecked());
  EXPECT_FALSE(child<QCheckBox>(form, SettingsForm::kTypoRecovery)->isChecked());

  click(child<QCheckBox>(form, SettingsForm::kAutoSwitch));
  EXPECT_EQ(fakes_.autoSwitch.calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(child<QCheckBox>(form, SettingsForm::kAutoSwitch)->isChecked());
}

// What the screen-words controller publishes as the reason a composition
// waits shows under its switch, as written (no markup), and only while it
// stands.
TEST_F(SettingsFormTest, TheScreenWordsNoteShowsWhileItIsPublished) {
  fakes_.screenWords.emplace();
  const std::string before = "<b>Waiting</b> since the form was built";
  fakes_.screenWords->note.set(before);
  SettingsForm& form = show();
  const std::string name = std::string(SettingsForm::kScreenWords) + "Note";
  QLabel* note = child<QLabel>(form, name.c_str());
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->text().toStdString(), before);
  EXPECT_EQ(note->textFormat(), Qt::PlainText);

  fakes_.screenWords->note.set(std::nullopt);
  EXPECT_FALSE(note->isVisible());
  fakes_.screenWords->note.set("Another program holds the keyboard.");
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->text().toStdString(), "Another program holds the keyboard.");
}

// Until the screen-words controller is connected the form has no row for
// it; the permission note says that X11 needs none.
TEST_F(SettingsFormTest, WithoutScreenWordsThereIsNoRowForThemAndThePermissionNoteShows) {
  SettingsForm& form = show();
  EXPECT_EQ(form.findChild<QCheckBox*>(SettingsForm::kScreenWords), nullptr);
  QLabel* note = child<QLabel>(form, "permissions");
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->text().contains("X11"));
}

// A refused change: the toggle shows the controller's state (off), the
// alert shows its text under "Cannot complete this change", and
// dismissing the alert clears the controller's error.
TEST_F(SettingsFormTest, RefusedChangeShowsTheErrorUntilDismissed) {
  fakes_.screenWords.emplace();
  fakes_.screenWords->refuse = "no screen here";
  fakes_.autoSwitch.refuse = "no display";
  fakes_.models.refuse = "no Rime";
  SettingsForm& form = show();
  const struct {
    const char* toggle;
    Observable<std::optional<std::string>>* error;
    std::string text;
  } cases[] = {
      {SettingsForm::kScreenWords, &fakes_.screenWords->error, "no screen here"},
      {SettingsForm::kAutoSwitch, &fakes_.autoSwitch.error, "no display"},
      {SettingsForm::kContextReranking, &fakes_.models.error, "no Rime"},
      {SettingsForm::kTypoRecovery, &fakes_.models.error, "no Rime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toggle);
    QCheckBox* toggle = child<QCheckBox>(form, c.toggle);
    click(toggle);
    EXPECT_FALSE(toggle->isChecked());
    // The two model switches share the typo switch's alert.
    const std::string alertName = std::string(c.toggle == SettingsForm::kContextReranking ? SettingsForm::kTypoRecovery
                                                                                           : c.toggle) + "Alert";
    QMessageBox* alert = child<QMessageBox>(form, alertName.c_str());
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text().toStdString(), c.text);
    EXPECT_EQ(alert->windowTitle().toStdString(), "Cannot complete this change");
    EXPECT_EQ(c.error->get(), c.text) << "presenting changes nothing";
    alert->accept();
    settle();
    EXPECT_FALSE(alert->isVisible());
    EXPECT_EQ(c.error->get(), std::nullopt) << "dismissing clears the error";
  }
}

// An error a controller published before the window was built (a failed
// start at launch) is shown as soon as the form is.
TEST_F(SettingsFormTest, ErrorPublishedBeforeTheFormIsShownAtOnce) {
  fakes_.autoSwitch.error.set("failed at launch");
  SettingsForm& form = show();
  QMessageBox* alert = child<QMessageBox>(form, (std::string(SettingsForm::kAutoSwitch) + "Alert").c_str());
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->isVisible());
  EXPECT_EQ(alert->text().toStdString(), "failed at launch");
}

// What the switched-on model features lack shows beside their switches,
// in the interface language, as long as the service publishes it.
TEST_F(SettingsFormTest, MissingModelsShowBesideTheModelSwitches) {
  using Missing = VexoModelsEngine::MissingModel;
  SettingsForm& form = show();
  QLabel* note = child<QLabel>(form, SettingsForm::kModelsMissing);
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->isVisibleTo(&form));

  fakes_.models.missingModels.set({{Missing::Feature::contextReranking, "ContextTeacher.bin"},
                                   {Missing::Feature::typoRecovery, "ContextTeacher.bin"},
                                   {Missing::Feature::sentenceDecoder, "PinyinDecoder.bin", false}});
  EXPECT_TRUE(note->isVisibleTo(&form));
  EXPECT_EQ(note->text().toStdString(),
            "Context reranking cannot load ContextTeacher.bin.\nTypo recovery cannot load ContextTeacher.bin.\n"
            "Sentence decoding is not available in this build.");
  EXPECT_EQ(note->textFormat(), Qt::PlainText);

  // A form built in another language says it in that language.
  InterfaceLanguage(InterfaceLanguage::simplified).apply();
  SettingsForm& chinese = show();
  QLabel* translated = child<QLabel>(chinese, SettingsForm::kModelsMissing);
  ASSERT_NE(translated, nullptr);
  EXPECT_TRUE(translated->isVisibleTo(&chinese));
  EXPECT_EQ(translated->text().toStdString(),
            "上下文候选重排无法加载 ContextTeacher.bin。\n错字与缩写纠正无法加载 ContextTeacher.bin。\n"
            "此版本不含整句解码。");

  fakes_.models.missingModels.set({});
  EXPECT_FALSE(translated->isVisibleTo(&chinese));
}

// A feature switched on while Rime is the current input method waits for
// the redeploy: the note says so until the request has gone out, from
// whichever thread that happens.
TEST_F(SettingsFormTest, APendingRedeployIsShownUntilItIsAsked) {
  fakes_.defaults->setBool(kPendingResourceReloadKey, true);
  SettingsForm& form = show();
  QLabel* note = child<QLabel>(form, SettingsForm::kRedeployPending);
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisibleTo(&form));
  EXPECT_EQ(note->text().toStdString(), "Rime applies this change once you switch to another input method.");

  std::thread([&] { fakes_.defaults->remove(kPendingResourceReloadKey); }).join();
  settle();
  EXPECT_FALSE(note->isVisibleTo(&form));

  fakes_.defaults->setBool(kPendingResourceReloadKey, true);
  settle();
  EXPECT_TRUE(note->isVisibleTo(&form));
}

RimeInstallation installation(const std::string& name, const std::string& folder) {
  return RimeInstallation(name, folder, false);
}

TEST_F(SettingsFormTest, NoInstallationShowsNoneDetectedAndNoDataFolder) {
  SettingsForm& form = show();
  EXPECT_EQ(child<QLabel>(form, SettingsForm::kInstallation)->text().toStdString(), "None detected");
  EXPECT_EQ(form.findChild<QLabel*>(SettingsForm::kDataFolder), nullptr);
}

TEST_F(SettingsFormTest, OneInstallationIsAPlainRowWithItsSelectableDataFolder) {
  fakes_.installations = {installation("Fcitx5", "/home/u/.local/share/fcitx5/rime")};
  SettingsForm& form = show();
  EXPECT_EQ(child<QLabel>(form, SettingsForm::kInstallation)->text().toStdString(), "Fcitx5");
  QLabel* folder = child<QLabel>(form, SettingsForm::kDataFolder);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->text().toStdString(), "/home/u/.local/share/fcitx5/rime");
  EXPECT_TRUE(folder->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// In a fresh home the front end has not made its Rime folder yet: the form
// says so and what makes it, in the form's language; an existing folder
// needs no word.
TEST_F(SettingsFormTest, ADataFolderNotMadeYetIsSaidAndWhatMakesIt) {
  test::TempDir home;
  struct Case {
    std::filesystem::path folder;
    InterfaceLanguage language;
    std::optional<std::string> said;
  };
  const std::vector<Case> cases = {
      {home.path(), InterfaceLanguage::english, std::nullopt},
      {home.path() / ".local/share/fcitx5/rime", InterfaceLanguage::english,
       "It does not exist yet: Fcitx5 creates it the first time you switch to Rime."},
      {home.path() / ".local/share/fcitx5/rime", InterfaceLanguage::traditional,
       "此資料夾尚不存在：你第一次切換到 Rime 時，Fcitx5 會建立它。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.string());
    InterfaceLanguage(c.language).apply();
    fakes_.installations = {installation("Fcitx5", c.folder.string())};
    SettingsForm& form = show();
    auto* note = form.findChild<QLabel*>(SettingsForm::kDataFolderMissing);
    if (!c.said) {
      EXPECT_EQ(note, nullptr);
      continue;
    }
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text().toStdString(), *c.said);
  }
}

// Names and messages from outside are shown as written, never as markup:
// an installation's name and data folder, and a controller's error.
TEST_F(SettingsFormTest, NamesAndErrorsShowAsWritten) {
  const std::string folder = test::kTaggedFolder;
  fakes_.installations = {installation("<i>Rime</i>", folder)};
  fakes_.autoSwitch.error.set("Cannot write " + folder + "/x.custom.yaml.");
  SettingsForm& form = show();
  QLabel* name = child<QLabel>(form, SettingsForm::kInstallation);
  QLabel* data = child<QLabel>(form, SettingsForm::kDataFolder);
  QMessageBox* alert = child<QMessageBox>(form, (std::string(SettingsForm::kAutoSwitch) + "Alert").c_str());
  ASSERT_TRUE(name && data && alert);
  EXPECT_EQ(name->text().toStdString(), "<i>Rime</i>");
  EXPECT_TRUE(test::showsVerbatim(*name));
  EXPECT_EQ(data->text().toStdString(), folder);
  EXPECT_TRUE(test::showsVerbatim(*data));
  EXPECT_EQ(alert->text().toStdString(), "Cannot write " + folder + "/x.custom.yaml.");
  EXPECT_TRUE(test::showsVerbatim(*alert));
  for (QLabel* label : form.findChildren<QLabel*>()) EXPECT_TRUE(test::showsVerbatim(*label)) << label->text().toStdString();
}

// Two or more: a picker. A stored folder that names none of them makes the
// first current without rewriting what is stored; choosing stores the
// chosen folder and its data folder shows.
TEST_F(SettingsFormTest, SeveralInstallationsArePickedAndTheChoiceIsStored) {
  fakes_.installations = {installation("Fcitx5", "/a/rime"), installation("Rime", "/b/rime")};
  fakes_.defaults->setString(SettingsForm::kInstallationKey, "/gone/rime");
  SettingsForm& form = show();
  QComboBox* picker = child<QComboBox>(form, SettingsForm::kInstallation);
  ASSERT_NE(picker, nullptr);
  ASSERT_EQ(picker->count(), 2);
  EXPECT_EQ(picker->currentText().toStdString(), "Fcitx5");
  EXPECT_EQ(child<QLabel>(form, SettingsForm::kDataFolder)->text().toStdString(), "/a/rime");
  EXPECT_EQ(fakes_.defaults->string(SettingsForm::kInstallationKey), "/gone/rime");

  picker->setCurrentIndex(1);
  emit picker->activated(1);
  settle();
  EXPECT_EQ(fakes_.defaults->string(SettingsForm::kInstallationKey), "/b/rime");
  EXPECT_EQ(child<QLabel>(form, SettingsForm::kDataFolder)->text().toStdString(), "/b/rime");
  EXPECT_EQ(child<QComboBox>(form, SettingsForm::kInstallation)->currentText().toStdString(), "Rime");
}

// Installations found after the user installed the front end elsewhere
// show once the application is active again.
TEST_F(SettingsFormTest, ActivationDetectsInstallationsAndReadsTheLoginItemAgain) {
  SettingsForm& form = show();
  fakes_.installations = {installation("Fcitx5", "/a/rime")};
  fakes_.loginItem.enabled = true;
  form.refreshAfterActivation();
  settle();
  EXPECT_EQ(child<QLabel>(form, SettingsForm::kInstallation)->text().toStdString(), "Fcitx5");
  EXPECT_TRUE(child<QCheckBox>(form, SettingsForm::kOpenAtLogin)->isChecked());
}

TEST_F(SettingsFormTest, OpenAtLoginTogglesTheLoginItemAndShowsItsFailure) {
  SettingsForm& form = show();
  QCheckBox* toggle = child<QCheckBox>(form, SettingsForm::kOpenAtLogin);
  click(toggle);
  EXPECT_TRUE(fakes_.loginItem.enabled);
  EXPECT_TRUE(toggle->isChecked());

  fakes_.loginItem.failWith = EACCES;
  click(toggle);
  settle();
  EXPECT_TRUE(fakes_.loginItem.enabled);
  EXPECT_TRUE(toggle->isChecked()) << "the toggle shows the login item's real state";
  QMessageBox* alert = child<QMessageBox>(form, "loginAlert");
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->isVisible());
  EXPECT_FALSE(alert->text().isEmpty());
  EXPECT_EQ(alert->windowTitle().toStdString(), "Cannot complete this change");
}

TEST_F(SettingsFormTest, TrayIconSwitchIsStoredAndOfferedOnlyWhereATrayExists) {
  SettingsForm& form = show();
  QCheckBox* tray = child<QCheckBox>(form, SettingsForm::kShowMenuBarIcon);
  ASSERT_NE(tray, nullptr);
  EXPECT_FALSE(tray->isChecked());
  click(tray);
  EXPECT_EQ(fakes_.defaults->boolValue(SettingsForm::kShowMenuBarIconKey), true);
  click(tray);
  EXPECT_EQ(fakes_.defaults->boolValue(SettingsForm::kShowMenuBarIconKey), false);

  fakes_.trayAvailable = false;
  SettingsForm& withoutTray = show();
  EXPECT_EQ(withoutTray.findChild<QCheckBox*>(SettingsForm::kShowMenuBarIcon), nullptr);
}

// The language picker lists the four choices in order, the three languages
// in their own names, and shows the stored one.
TEST_F(SettingsFormTest, LanguagePickerListsTheChoicesAndShowsTheStoredOne) {
  fakes_.defaults->setString(kInterfaceLanguageKey, "zh-Hant");
  SettingsForm& form = show();
  QComboBox* picker = child<QComboBox>(form, SettingsForm::kAppLanguage);
  ASSERT_NE(picker, nullptr);
  ASSERT_EQ(picker->count(), 4);
  EXPECT_EQ(picker->itemText(0).toStdString(), "System default");
  EXPECT_EQ(picker->itemText(1).toStdString(), "简体中文");
  EXPECT_EQ(picker->itemText(2).toStdString(), "繁體中文");
  EXPECT_EQ(picker->itemText(3).toStdString(), "English");
  EXPECT_EQ(picker->currentIndex(), 2);
}

}  // namespace
}  // namespace vexo
