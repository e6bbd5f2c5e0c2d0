// The tray item's menu: open, the update check only with a configured
// feed, quit with Ctrl+Q; each entry runs its action. Without an open
// action it is the window's application menu.
#include "app/TrayMenu.h"

#include <gtest/gtest.h>

#include <QAction>

#include <string>
#include <vector>

#include "app/Updater.h"
#include "foundation/InterfaceLanguage.h"
#include "platform/BundleInfo.h"

namespace vexo {
namespace {

std::vector<std::string> entries(const QMenu& menu) {
  std::vector<std::string> names;
  for (QAction* action : menu.actions()) names.push_back(action->isSeparator() ? "-" : action->objectName().toStdString());
  return names;
}

TEST(TrayMenuTest, EntriesRunTheirActionsAndTheUpdateCheckNeedsAFeed) {
  InterfaceLanguage(InterfaceLanguage::english).apply();
  std::vector<std::string> ran;
  TrayMenu::Actions actions{[&] { ran.push_back("open"); }, [&] { ran.push_back("check"); },
                            [&] { ran.push_back("quit"); }};
  const Updater without{BundleInfo()};
  TrayMenu plain(without, actions);
  EXPECT_EQ(entries(plain), (std::vector<std::string>{"open", "-", "quit"}));
  QAction* quit = plain.findChild<QAction*>("quit");
  ASSERT_NE(quit, nullptr);
  // Offscreen names no standard Quit keys: Ctrl+Q stands in.
  EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  EXPECT_EQ(quit->text().toStdString(), "Quit vexo-companion");

  const Updater with(BundleInfo::fromValues({{Updater::kFeedKey, std::string("https://example.org/feed")},
                                             {Updater::kPublicKeyKey, std::string("key")}}));
  TrayMenu full(with, actions);
  EXPECT_EQ(entries(full), (std::vector<std::string>{"open", "checkForUpdates", "-", "quit"}));
  for (const char* name : {"open", "checkForUpdates", "quit"}) full.findChild<QAction*>(name)->trigger();
  EXPECT_EQ(ran, (std::vector<std::string>{"open", "check", "quit"}));

  // Without an open action: the window's own menu, no separator before
  // Quit unless something stands above it.
  actions.open = nullptr;
  EXPECT_EQ(entries(TrayMenu(without, actions)), std::vector<std::string>{"quit"});
  EXPECT_EQ(entries(TrayMenu(with, actions)), (std::vector<std::string>{"checkForUpdates", "-", "quit"}));
  InterfaceLanguage(InterfaceLanguage::system).apply();
}

// Without both a feed and its key, nothing about updates appears.
TEST(UpdaterTest, ConfiguredOnlyWithBothAFeedAndItsKey) {
  const std::string feed = "https://example.org/appcast.xml";
  const struct {
    BundleInfo::Values values;
    bool configured;
  } cases[] = {
      {{}, false},
      {{{Updater::kFeedKey, feed}}, false},
      {{{Updater::kPublicKeyKey, std::string("k")}}, false},
      {{{Updater::kFeedKey, feed}, {Updater::kPublicKeyKey, std::string("k")}}, true},
      {{{Updater::kFeedKey, std::string("  ")}, {Updater::kPublicKeyKey, std::string("k")}}, false},
      {{{Updater::kFeedKey, std::string("$(UPDATE_FEED)")}, {Updater::kPublicKeyKey, std::string("k")}}, false},
      {{{Updater::kFeedKey, feed}, {Updater::kPublicKeyKey, true}}, false},
  };
  for (const auto& c : cases) {
    const Updater updater(BundleInfo::fromValues(c.values));
    EXPECT_EQ(updater.isConfigured(), c.configured) << c.values.size();
    EXPECT_EQ(updater.canCheckForUpdates(), c.configured);
    if (c.configured) {
      EXPECT_EQ(updater.feed(), feed);
    }
  }
}

// As the application ships: no update item.
TEST(UpdaterTest, TheShippedInfoPlistNamesNoFeed) {
  EXPECT_FALSE(Updater(*BundleInfo::main()).isConfigured());
}

}  // namespace
}  // namespace vexo
