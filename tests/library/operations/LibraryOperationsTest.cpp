#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "OperationsFixture.h"
#include "kit/EventLoopWait.h"
#include "kit/RawServer.h"
#include "library/sync/SyncKeychain.h"
#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "foundation/MacDictionarySync.h"
#include "library/learned/LearnedDictionary.h"
#include "library/LibraryInstallation.h"
#include "library/sync/LearnedSyncService.h"
#include "library/LibraryOperations.h"
#include "library/SelectionFiles.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"
#include "support/File.h"
#include "platform/BundleInfo.h"
#include "support/Uuid.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::OperationsTest;
using Request = InputMethodNotifier::Request;

// The programs of this folder are built with the server sync switched on.
class ServerSyncBuild : public ::testing::Environment {
 public:
  void SetUp() override {
    BundleInfo::setMain(std::make_shared<const BundleInfo>(
        BundleInfo::fromValues({{"VexoEnableServerSync", true}})));
    ASSERT_TRUE(LearnedSyncService::serverSyncEnabled());
  }
};
[[maybe_unused]] ::testing::Environment* const kServerSyncBuild =
    ::testing::AddGlobalTestEnvironment(new ServerSyncBuild);

constexpr const char* kExportBeforeEditing =
    "Run Rime's Sync user data command once before editing learned words.";
constexpr const char* kDidNotFinish =
    "Rime did not finish exporting learned words. Try again after its sync completes.";

TEST_F(OperationsTest, NoDictionaryDatabaseMeansNothingToExport) {
  installFrontEnd();
  // Neither a plain file with the extension nor a hidden folder is a
  // database; and no settings file is read.
  dir_.write("home/.local/share/fcitx5/rime/luna_pinyin.userdb", "not a folder");
  fs::create_directories(rimeFolder() / ".hidden.userdb");
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  operations.requestRimeSync(false);
  EXPECT_TRUE(notifier_->posted().empty());
  EXPECT_FALSE(fs::exists(rimeFolder() / "sync"));
}

TEST_F(OperationsTest, SettingsThatNameNoInstallationFailTheExport) {
  installFrontEnd();
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  struct Case {
    std::string settings;
    std::string message;
  };
  // Settings the installation detection accepts (so the sync folder is
  // known) but that name no installation.
  const Case cases[] = {
      {"distribution_name: Rime\n", kExportBeforeEditing},
      {"installation_id: 12345\n", kExportBeforeEditing},  // a number, not text
      {"installation_id: \"has space\"\n", kExportBeforeEditing},
      {"installation_id: \"\"\n", kExportBeforeEditing},
      {"installation_id: [a, b]\n", kExportBeforeEditing},
      {"", "Expected a YAML settings map."},
      {"# nothing but a comment\n", "Expected a YAML settings map."},
      {"~\n", "Expected a YAML settings map."},
  };
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  for (const Case& c : cases) {
    dir_.write("home/.local/share/fcitx5/rime/installation.yaml", c.settings);
    try {
      operations.requestRimeSync(false);
      ADD_FAILURE() << "no error for: " << c.settings;
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), c.message) << c.settings;
    }
  }
  EXPECT_TRUE(notifier_->posted().empty());
}

TEST_F(OperationsTest, ExportWaitsForEverySnapshotTheFrontEndWrites) {
  installFrontEnd();
  writeSettings("device-a");
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  fs::create_directories(rimeFolder() / "terra_pinyin.userdb");
  // A database no snapshot path can carry is left out of the wait rather
  // than failing every export.
  fs::create_directories(rimeFolder() / "odd name.userdb");
  exportOnSync({{"luna_pinyin", {{"ni hao", "你好", 3}}}, {"terra_pinyin", {}}});

  LibraryOperations operations(environment(std::chrono::seconds(60)));
  operations.requestRimeSync(false);
  EXPECT_EQ(notifier_->posted(), std::vector<Request>{Request::sync});
  EXPECT_TRUE(fs::exists(syncFolder() / "device-a/luna_pinyin.userdb.txt"));
  EXPECT_TRUE(fs::exists(syncFolder() / "device-a/terra_pinyin.userdb.txt"));
}

TEST_F(OperationsTest, AutomaticExportGivesWayWhileRimeIsOrMayBeInUse) {
  installFrontEnd();
  writeSettings("device-a");
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  exportOnSync({{"luna_pinyin", {}}});
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  for (const std::optional<InputSource>& source :
       {std::optional<InputSource>(InputSource{InputSourceMonitor::kRimeIdentifier,
                                               InputSourceMonitor::kRimeIdentifier}),
        std::optional<InputSource>()}) {
    monitor_->set(source);
    EXPECT_THROW(operations.requestRimeSync(true), MaintenanceDeferred);
  }
  EXPECT_TRUE(notifier_->posted().empty());
  // The user's own request does not ask.
  operations.requestRimeSync(false);
  EXPECT_EQ(notifier_->posted().size(), 1u);
}

TEST_F(OperationsTest, ExportFailsAtOnceWhenNoInputMethodReceivesTheRequest) {
  installFrontEnd();
  writeSettings("device-a");
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  notifier_->setDelivery(InputMethodNotifier::Delivery::noReceiver);
  // Were the wait armed, this would take a minute.
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  try {
    operations.requestRimeSync(false);
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), kDidNotFinish);
  }
}

TEST_F(OperationsTest, ExportThatNeverComesTimesOut) {
  installFrontEnd();
  writeSettings("device-a");
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  LibraryOperations operations(environment(std::chrono::milliseconds(300)));
  try {
    operations.requestRimeSync(false);
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), kDidNotFinish);
  }
  EXPECT_EQ(notifier_->posted().size(), 1u);
}

TEST_F(OperationsTest, FrontEndWithoutSyncFolderIsAskedDirectly) {
  installFrontEnd();
  // Settings that cannot be decoded leave the installation without a sync folder.
  dir_.write("home/.local/share/fcitx5/rime/installation.yaml", "sync_dir: [unclosed\n");
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  operations.requestRimeSync(false);
  EXPECT_EQ(notifier_->posted(), std::vector<Request>{Request::sync});

  monitor_->set(InputSource{InputSourceMonitor::kRimeIdentifier, std::nullopt});
  EXPECT_THROW(operations.requestRimeSync(true), MaintenanceDeferred);
  EXPECT_EQ(notifier_->posted().size(), 1u);
}

TEST_F(OperationsTest, WithoutAFrontEndNothingIsAsked) {
  fs::create_directories(rimeFolder());  // a Rime folder but no front end
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  operations.requestRimeSync(false);
  operations.requestDictionaryMerge(false);
  EXPECT_TRUE(notifier_->posted().empty());
  EXPECT_FALSE(defaults_->contains(kPendingDictionaryMergeKey));
}

TEST_F(OperationsTest, NoInstallationFailsTheRequest) {
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  try {
    operations.requestRimeSync(false);
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "No Rime installation found.");
  }
  EXPECT_TRUE(notifier_->posted().empty());
}

TEST_F(OperationsTest, StoppedRequestDoesNothing) {
  installFrontEnd();
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(operations.requestRimeSync(false, stop.get_token()), Cancelled);
  EXPECT_TRUE(notifier_->posted().empty());
}

TEST_F(OperationsTest, MergeRequestStaysPendingWhileRimeIsInUse) {
  installFrontEnd();
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  monitor_->set(InputSource{InputSourceMonitor::kRimeIdentifier, std::nullopt});
  operations.requestDictionaryMerge(true);
  EXPECT_TRUE(notifier_->posted().empty());
  EXPECT_EQ(defaults_->boolValue(kPendingDictionaryMergeKey), true);

  operations.requestDictionaryMerge(false);
  EXPECT_EQ(notifier_->posted(), std::vector<Request>{Request::sync});
  EXPECT_FALSE(defaults_->contains(kPendingDictionaryMergeKey));
}

TEST_F(OperationsTest, DeletionWritesEditorSnapshotsAndAsksTwice) {
  installFrontEnd();
  writeSettings("device-a");
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  exportOnSync({{"luna_pinyin", {{"ni hao", "你好", 3}, {"zai jian", "再见", 1}}}});
  LibraryOperations operations(environment(std::chrono::seconds(60)));

  operations.deleteLearnedWord("你好");
  const std::optional<std::string> editor = defaults_->string(LibraryOperations::kEditorIDKey);
  ASSERT_TRUE(editor);
  ASSERT_TRUE(editor->starts_with("editor-"));
  const std::string uuid = editor->substr(7);
  EXPECT_TRUE(isUuid(uuid));
  EXPECT_TRUE(std::none_of(uuid.begin(), uuid.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      << "the UUID in its upper-case form: " << uuid;
  EXPECT_EQ(notifier_->posted(), (std::vector<Request>{Request::sync, Request::sync}));

  const fs::path written = syncFolder() / *editor / "luna_pinyin.userdb.txt";
  const LearnedDictionary edited =
      LearnedDictionary::fromSnapshot(*file::readFile(written, 1 << 20), "luna_pinyin");
  for (const LearnedWord& word : edited.words) {
    EXPECT_EQ(word.commits < 0, word.text == "你好") << word.text;
  }
  EXPECT_EQ(LibraryOperations::learnedWords(readLearned()), std::vector<std::string>{"再见"});

  // A word held nowhere writes nothing, and the same editor folder serves.
  const auto before = fs::last_write_time(written);
  operations.deleteLearnedWord("不在");
  EXPECT_EQ(defaults_->string(LibraryOperations::kEditorIDKey), editor);
  EXPECT_EQ(fs::last_write_time(written), before);
  EXPECT_EQ(notifier_->posted().size(), 4u);
}

TEST_F(OperationsTest, DeletionWhoseExportFails) {
  installFrontEnd();
  writeSettings("device-a");
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  const fs::path exported = syncFolder() / "device-a/luna_pinyin.userdb.txt";
  const LearnedDictionary database{"luna_pinyin", {LearnedWord{"ni hao", "你好", 3, 1.0, 1}}, 1};
  using Delivery = InputMethodNotifier::Delivery;
  struct Case {
    const char* what;
    Delivery first;  // what the first request reports
    // What the front end does when asked to sync, the nth time (from 0).
    std::function<void(int)> onSync;
    std::size_t requests;
    bool written;  // the editor snapshot is in place
  };
  const Case cases[] = {
      {"the first request reaches no input method", Delivery::noReceiver, [](int) {}, 1, false},
      {"the first export never comes", Delivery::delivered, [](int) {}, 1, false},
      {"the second request reaches no input method", Delivery::delivered,
       [&](int n) {
         if (n > 0) return;
         file::writeFileAtomically(exported, database.snapshotData("device-a"));
         notifier_->setDelivery(Delivery::noReceiver);
       },
       2, true},
  };
  LibraryOperations operations(environment(std::chrono::seconds(3)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(syncFolder());
    fs::create_directories(exported.parent_path());
    file::writeFileAtomically(exported, LearnedDictionary{"luna_pinyin", {}, 0}.snapshotData("device-a"));
    defaults_->remove(LibraryOperations::kEditorIDKey);
    notifier_->setDelivery(c.first);
    const std::size_t before = notifier_->posted().size();
    auto requests = std::make_shared<int>(0);
    notifier_->onSync([&c, requests] { c.onSync((*requests)++); });
    try {
      operations.deleteLearnedWord("你好");
      ADD_FAILURE() << "no error";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(), kDidNotFinish);
    }
    notifier_->onSync(nullptr);
    EXPECT_EQ(notifier_->posted().size() - before, c.requests);
    EXPECT_EQ(defaults_->contains(LibraryOperations::kEditorIDKey), c.written)
        << "the editor id is stored only once the export came";
    const FilesMap files = readLearned();
    EXPECT_EQ(files.size(), c.written ? 2u : 1u);
    if (c.written) {
      // The deletion stays written: the next sync request imports it.
      EXPECT_EQ(LibraryOperations::learnedWords(files), std::vector<std::string>{});
    }
  }
}

TEST_F(OperationsTest, DeletionReachesSnapshotsPastTheSyncLimits) {
  installFrontEnd();
  writeSettings("device-a");
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  // The front end exports its own words afresh on each request (without
  // importing: every read of the large file below costs seconds in the
  // checking build).
  const fs::path exported = syncFolder() / "device-a/luna_pinyin.userdb.txt";
  auto requests = std::make_shared<std::atomic<std::uint64_t>>(0);
  notifier_->onSync([exported, requests] {
    const std::uint64_t tick = ++*requests;
    const LearnedDictionary own{"luna_pinyin", {LearnedWord{"zai jian", "再见", 1, 1.0, tick}}, tick};
    std::filesystem::create_directories(exported.parent_path());
    file::writeFileAtomically(exported, own.snapshotData("device-a"));
  });
  // Years of another device's words: more than a sync moves at once, but
  // the user's own to list and edit.
  const LearnedDictionary other{"luna_pinyin", {LearnedWord{"ni hao", "你好", 5, 1.0, 2}}, 2};
  const std::string large = other.snapshotData("device-b") + "#" + std::string(9 << 20, 'x') + "\n";
  dir_.write("home/.local/share/fcitx5/rime/sync/device-b/luna_pinyin.userdb.txt", large);
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  operations.deleteLearnedWord("你好");
  EXPECT_EQ(LibraryOperations::learnedWords(readLearned()), std::vector<std::string>{"再见"});
}

TEST_F(OperationsTest, DeletionRefusedWhileTheSyncFolderIsLocked) {
  installFrontEnd();
  writeSettings("device-a");
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  exportOnSync({{"luna_pinyin", {{"ni hao", "你好", 3}}}});
  fs::create_directories(syncFolder());
  file::FileLock held = file::FileLock::tryLock(syncFolder()).value();
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  try {
    operations.deleteLearnedWord("你好");
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "Dictionary sync is already running.");
  }
  EXPECT_EQ(LibraryOperations::learnedWords(readLearned()), std::vector<std::string>{"你好"});
}

// The selection files of the data folder before and after a sync.
struct ResourceCase {
  const char* name;
  FilesMap before;
  FilesMap after;
  bool squirrel;
  bool reload;
};

TEST_F(OperationsTest, ResourceInstallRedeploysOnlyWhenAFileLostBytes) {
  const FilesMap grown{{"rime-jit-selected-luna.tsv", {"a\t1\n", false}}};
  const FilesMap longer{{"rime-jit-selected-luna.tsv", {"a\t1\nb\t2\n", false}}};
  const FilesMap other{{"rime-jit-selected-luna.tsv", {"b\t2\n", false}}};
  const FilesMap added{{"rime-jit-selected-luna.tsv", {"a\t1\n", false}},
                       {"rime-jit-selected-terra.tsv", {"c\t3\n", false}}};
  const ResourceCase cases[] = {
      {"appended", grown, longer, true, false},
      {"new file", grown, added, true, false},
      {"rewritten", longer, other, true, true},
      {"removed", added, grown, true, true},
      {"rewritten without front end", longer, other, false, false},
  };
  for (const ResourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "system");
    fs::remove_all(rimeFolder());
    fs::create_directories(rimeFolder());
    if (c.squirrel) installFrontEnd();
    defaults_->remove(kPendingResourceReloadKey);
    const size_t postedBefore = notifier_->posted().size();
    for (const auto& [path, file] : c.before) file::writeFileAtomically(rimeFolder() / path, file.data);

    const LibraryInstallation installation = LibraryInstallation::detect();
    LibraryOperations::applyResourceLibrary(c.before, c.after, rimeFolder(), installation, false);
    EXPECT_EQ(library::loadSelectionFiles(rimeFolder()), c.after);
    EXPECT_EQ(notifier_->posted().size() - postedBefore, c.reload ? 1u : 0u);
    EXPECT_FALSE(defaults_->contains(kPendingResourceReloadKey));
  }
}

TEST_F(OperationsTest, ResourceInstallRefusesAnotherDataFolder) {
  installFrontEnd();
  fs::create_directories(rimeFolder());
  const FilesMap next{{"rime-jit-selected-luna.tsv", {"a\t1\n", false}}};
  const LibraryInstallation installation = LibraryInstallation::detect();
  try {
    LibraryOperations::applyResourceLibrary({}, next, dir_ / "elsewhere", installation, false);
    ADD_FAILURE() << "no error";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "The active profile changed. Try again.");
  }
  EXPECT_FALSE(fs::exists(rimeFolder() / "rime-jit-selected-luna.tsv"));
}

TEST_F(OperationsTest, AutomaticResourceReloadWaitsAsAPendingFlag) {
  installFrontEnd();
  fs::create_directories(rimeFolder());
  const FilesMap before{{"rime-jit-selected-luna.tsv", {"a\t1\n", false}}};
  const FilesMap after{{"rime-jit-selected-luna.tsv", {"b\t1\n", false}}};
  file::writeFileAtomically(rimeFolder() / "rime-jit-selected-luna.tsv", "a\t1\n");
  monitor_->set(InputSource{InputSourceMonitor::kRimeIdentifier, std::nullopt});
  LibraryOperations::applyResourceLibrary(before, after, rimeFolder(),
                                          LibraryInstallation::detect(), true);
  EXPECT_TRUE(notifier_->posted().empty());
  EXPECT_EQ(defaults_->boolValue(kPendingResourceReloadKey), true);
}

TEST_F(OperationsTest, ServerSyncWithoutAddressOrKey) {
  installFrontEnd();
  fs::create_directories(syncFolder());
  defaults_->setString("learnedSyncService", "server");
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  struct Case {
    const char* server;  // nullptr: none stored (the build's default is empty)
    const char* key;
  };
  const Case cases[] = {
      {nullptr, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"https://sync.example", nullptr},
      {"https://sync.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server ? c.server : "(none)") + " / " + (c.key ? c.key : "(none)"));
    if (c.server) {
      defaults_->setString("server", c.server);
    } else {
      defaults_->remove("server");
    }
    resetSecrets();
    if (c.key) SyncKeychain::save(c.key, SyncKeychain::query());
    // The timer stays quiet; the user who asked hears why.
    EXPECT_FALSE(operations.syncLearnedWords(true));
    try {
      operations.syncLearnedWords(false);
      ADD_FAILURE() << "no error";
    } catch (const AppError& error) {
      EXPECT_EQ(error.message(),
                "Enter an HTTPS server and a 64-character sync key. Localhost also supports HTTP.");
    }
  }
  EXPECT_TRUE(notifier_->posted().empty());
}

TEST_F(OperationsTest, LearnedSyncWithoutSyncFolderIsDone) {
  installFrontEnd();
  dir_.write("home/.local/share/fcitx5/rime/installation.yaml", "sync_dir: [unclosed\n");
  defaults_->setString("learnedSyncService", "server");
  LibraryOperations operations(environment(std::chrono::seconds(60)));
  EXPECT_TRUE(operations.syncLearnedWords(false));
}

TEST_F(OperationsTest, StartHandsTheOutcomeToTheMainQueue) {
  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  LibraryOperations operations(environment(std::chrono::seconds(60)));

  std::vector<std::string> outcomes;
  operations.start([](std::stop_token) {},
                   [&](std::exception_ptr error) {
                     EXPECT_TRUE(queue.isMainThread());
                     outcomes.push_back(error ? "error" : "ok");
                   });
  operations.start([](std::stop_token) { throw AppError("failed"); },
                   [&](std::exception_ptr error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const AppError& e) {
                       outcomes.push_back(e.message());
                     }
                   });
  // Work that calls back into the operations from its worker does not block.
  operations.start(
      [&operations](std::stop_token) {
        operations.start([](std::stop_token) {}, {});
      },
      [&](std::exception_ptr) { outcomes.push_back("nested"); });
  // The caller's stop reaches the work.
  std::stop_source stop;
  operations.start(
      [](std::stop_token token) {
        while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        throw Cancelled();
      },
      [&](std::exception_ptr error) { outcomes.push_back(error ? "stopped" : "ran out"); },
      stop.get_token());
  stop.request_stop();
  ASSERT_TRUE(loop.runUntil([&] { return outcomes.size() == 4; }, std::chrono::seconds(10)));
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"failed", "nested", "ok", "stopped"}));
}

TEST_F(OperationsTest, DestructionStopsAndJoinsTheWorkers) {
  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  std::atomic<bool> sawStop = false;
  {
    LibraryOperations operations(environment(std::chrono::seconds(60)));
    operations.start(
        [&](std::stop_token token) {
          while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          sawStop = true;
        },
        {});
  }
  EXPECT_TRUE(sawStop);
}

// "cancelled" when `error` is a cancellation, else what it says.
std::string outcomeText(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return "cancelled";
  } catch (const std::exception& other) {
    return other.what();
  }
  return "(no error)";
}

TEST_F(OperationsTest, LeavingMidExportEndsTheWaitAtOnce) {
  installFrontEnd();
  writeSettings("device-a");
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  EventLoop loop;
  EventLoopMainQueue queue(loop);
  ScopedMainQueue installed(queue);
  // The front end never exports: only the stop ends the wait in time.
  LibraryOperations operations(environment(std::chrono::seconds(120)));
  std::stop_source page;
  std::optional<std::exception_ptr> outcome;
  operations.start([&operations](std::stop_token stop) { operations.requestRimeSync(true, stop); },
                   [&](std::exception_ptr error) { outcome = error; }, page.get_token());
  ASSERT_TRUE(test::runLoopUntil(loop, [&] { return !notifier_->posted().empty(); }));
  page.request_stop();
  ASSERT_TRUE(loop.runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(outcomeText(*outcome), "cancelled");
}

TEST_F(OperationsTest, QuittingStopsADeletionAndASyncRunBeforeTheQueueGoes) {
  installFrontEnd();
  writeSettings("device-a");
  fs::create_directories(rimeFolder() / "luna_pinyin.userdb");
  // The server takes each request and never answers.
  test::RawServer server(test::stall);
  defaults_->setString("learnedSyncService", "server");
  defaults_->setString("server", server.url("/"));
  SyncKeychain::save(std::string(64, 'a'), SyncKeychain::query());
  // The front end exports for the sync run's request only; the deletion's
  // export never comes.
  const fs::path exported = syncFolder() / "device-a/luna_pinyin.userdb.txt";
  auto requests = std::make_shared<std::atomic<int>>(0);
  notifier_->onSync([exported, requests] {
    if ((*requests)++ > 0) return;
    std::filesystem::create_directories(exported.parent_path());
    file::writeFileAtomically(exported, LearnedDictionary{"luna_pinyin", {}, 1}.snapshotData("device-a"));
  });

  auto loop = std::make_unique<EventLoop>();
  auto queue = std::make_unique<EventLoopMainQueue>(*loop);
  std::optional<ScopedMainQueue> installed(std::in_place, *queue);
  std::atomic<bool> ranAfterShutdown = false;
  {
    LibraryOperations operations(environment(std::chrono::seconds(120)));
    std::optional<std::exception_ptr> synced;
    std::optional<std::exception_ptr> deleted;
    operations.start([&operations](std::stop_token stop) { operations.syncLearnedWords(false, stop); },
                     [&](std::exception_ptr error) { synced = error; });
    ASSERT_TRUE(test::runLoopUntil(*loop, [&] { return server.connections() > 0; }))
        << "the sync run never reached the server";
    operations.start([&operations](std::stop_token stop) { operations.deleteLearnedWord("你好", stop); },
                     [&](std::exception_ptr error) { deleted = error; });
    ASSERT_TRUE(test::runLoopUntil(*loop, [&] { return notifier_->posted().size() == 2; }))
        << "the deletion never asked for its export";

    // The application quits: the workers stop while the queue still exists.
    operations.shutdown();
    // Each worker handed its outcome over before the stop returned.
    ASSERT_TRUE(loop->runUntil([&] { return synced && deleted; }, std::chrono::seconds(10)));
    EXPECT_EQ(outcomeText(*synced), "cancelled") << "the sync run";
    EXPECT_EQ(outcomeText(*deleted), "cancelled") << "the deletion";
    operations.start([&](std::stop_token) { ranAfterShutdown = true; },
                     [](std::exception_ptr) { ADD_FAILURE() << "a completion after the stop"; });

    installed.reset();
    queue.reset();
    loop.reset();
  }
  EXPECT_FALSE(ranAfterShutdown);
  notifier_->onSync(nullptr);
  EXPECT_EQ(readLearned().size(), 1u) << "no editor snapshot: nothing was deleted";
}

}  // namespace
}  // namespace vexo
