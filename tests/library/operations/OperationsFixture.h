// The fixture of the library-operation tests: a temporary home with a Rime
// folder, a fake current input source, and a notifier standing in for the
// front end that, when asked to sync, does what librime's user-data sync
// does to the sync folder (import every snapshot, export its own).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "kit/FakeInputMethod.h"
#include "kit/InstallationHome.h"
#include "kit/MemorySecretStore.h"
#include "library/learned/LearnedDictionary.h"
#include "library/learned/LearnedFolder.h"
#include "library/LibraryOperations.h"
#include "library/sync/SyncKeychain.h"
#include "platform/SecretStore.h"
#include "support/File.h"

namespace vexo::test {

// Records every request; on a sync request runs the hook, if any.
class SyncingNotifier : public RecordingInputMethodNotifier {
 public:
  Delivery post(Request request) override {
    Delivery delivery = RecordingInputMethodNotifier::post(request);
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = onSync_;
    }
    if (request == Request::sync && hook) hook();
    return delivery;
  }
  void onSync(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onSync_ = std::move(hook);
  }

 private:
  std::mutex mutex_;
  std::function<void()> onSync_;
};

class OperationsTest : public InstallationTest {
 protected:
  // A learned word as a test writes it: code, text, commits.
  using Word = std::tuple<std::string, std::string, std::int64_t>;

  void SetUp() override {
    InstallationTest::SetUp();
    monitor_->set(InputSource{"keyboard", std::nullopt});
    InputSourceMonitor::setShared(monitor_);
    InputMethodNotifier::setShared(notifier_);
    resetSecrets();
  }
  void TearDown() override {
    notifier_->onSync(nullptr);
    SecretStore::setStandard(nullptr);
    InputMethodNotifier::setShared(nullptr);
    InputSourceMonitor::setShared(nullptr);
    InstallationTest::TearDown();
  }

  void resetSecrets() { SecretStore::setStandard(std::make_shared<MemorySecretStore>()); }

  static LibraryOperations::Environment environment(std::chrono::milliseconds exportTimeout) {
    LibraryOperations::Environment environment;
    environment.exportTimeout = exportTimeout;
    return environment;
  }

  std::filesystem::path syncFolder() const { return rimeFolder() / "sync"; }

  void writeSettings(const std::string& installationID) {
    installationID_ = installationID;
    dir_.write("home/.local/share/fcitx5/rime/installation.yaml",
               "installation_id: \"" + installationID + "\"\n");
  }

  // The front end's databases hold `words`; each sync request then merges
  // every snapshot of the sync folder into them and exports them afresh
  // under this installation's folder.
  void exportOnSync(const std::map<std::string, std::vector<Word>>& words) {
    auto databases = std::make_shared<std::map<std::string, LearnedDictionary>>();
    for (const auto& [name, list] : words) {
      LearnedDictionary dictionary{name, {}, 1};
      for (const auto& [code, text, commits] : list) {
        dictionary.words.push_back(LearnedWord{code, text, commits, 1.0, 1});
      }
      databases->emplace(name, std::move(dictionary));
    }
    const std::filesystem::path folder = syncFolder();
    const std::string id = installationID_;
    notifier_->onSync([databases, folder, id] {
      const FilesMap files = library::readLearnedFiles(folder);
      for (auto& [name, database] : *databases) {
        std::vector<LearnedDictionary> all{database};
        for (const auto& [path, file] : files) {
          if (path.ends_with("/" + name + ".userdb.txt")) {
            all.push_back(LearnedDictionary::fromSnapshot(file.data, name));
          }
        }
        database = LearnedDictionary::merged(all);
        ++database.tick;
        std::filesystem::create_directories(folder / id);
        file::writeFileAtomically(folder / id / (name + ".userdb.txt"), database.snapshotData(id));
      }
    });
  }

  FilesMap readLearned() const { return library::readLearnedFiles(syncFolder()); }

  std::shared_ptr<FakeInputSourceMonitor> monitor_ = std::make_shared<FakeInputSourceMonitor>();
  std::shared_ptr<SyncingNotifier> notifier_ = std::make_shared<SyncingNotifier>();
  std::string installationID_;
};

}  // namespace vexo::test
