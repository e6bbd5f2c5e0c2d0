#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OperationsFixture.h"
#include "foundation/AppError.h"
#include "foundation/Cancelled.h"
#include "foundation/InterfaceLanguage.h"
#include "kit/EventLoopWait.h"
#include "kit/RawServer.h"
#include "library/LibraryConflict.h"
#include "library/LibraryOperations.h"
#include "library/LibraryStatus.h"
#include "platform/CloudError.h"
#include "platform/CloudStore.h"
#include "platform/UrlError.h"
#include "support/EventLoop.h"
#include "support/EventLoopMainQueue.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

double secondsSince1970() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Scripted syncs: each call takes the next outcome of its list (the last
// one repeats; none means success) and records what it was given.
class ScriptedSyncs {
 public:
  std::vector<std::exception_ptr> resourceOutcomes;
  std::vector<std::exception_ptr> learnedOutcomes;
  bool learnedSynced = true;
  // While set, the resource sync waits until released or stopped.
  bool holdResource = false;

  LibraryStatus::Syncs syncs() {
    return {
        [this](const std::vector<LibraryResolution>& resolutions, bool automatic,
               std::stop_token stop) {
          std::exception_ptr outcome;
          {
            std::unique_lock lock(mutex_);
            resourceCalls.push_back({resolutions, automatic});
            outcome = next(resourceOutcomes, resourceCalls.size());
            if (holdResource) {
              wake_.wait(lock, stop, [this] { return released_; });
              if (stop.stop_requested()) throw Cancelled();
            }
          }
          if (outcome) std::rethrow_exception(outcome);
        },
        [this](bool automatic, std::stop_token) {
          std::exception_ptr outcome;
          {
            std::lock_guard lock(mutex_);
            learnedCalls.push_back(automatic);
            outcome = next(learnedOutcomes, learnedCalls.size());
          }
          if (outcome) std::rethrow_exception(outcome);
          return learnedSynced;
        },
    };
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
  }
  // Calls made so far; safe while a sync runs on its worker.
  std::size_t resourceCallCount() {
    std::lock_guard lock(mutex_);
    return resourceCalls.size();
  }

  struct ResourceCall {
    std::vector<LibraryResolution> resolutions;
    bool automatic;
  };
  std::vector<ResourceCall> resourceCalls;
  std::vector<bool> learnedCalls;

 private:
  static std::exception_ptr next(const std::vector<std::exception_ptr>& outcomes,
                                 std::size_t call) {
    if (outcomes.empty()) return nullptr;
    return outcomes[std::min(call, outcomes.size()) - 1];
  }
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool released_ = false;
};

template <class E>
std::exception_ptr error(E e) {
  return std::make_exception_ptr(std::move(e));
}

// What the WebDAV store throws when made for `configuration`.
std::exception_ptr storeError(const WebDavConfiguration& configuration) {
  try {
    makeWebDavCloudStore(configuration);
  } catch (...) {
    return std::current_exception();
  }
  ADD_FAILURE() << "the store took " << configuration.address;
  return nullptr;
}

class LibraryStatusTest : public test::OperationsTest {
 protected:
  void SetUp() override {
    OperationsTest::SetUp();
    useService("icloud");
  }

  void useService(const char* service) { defaults_->setString("learnedSyncService", service); }
  void attempted(const char* kind, double secondsAgo) {
    defaults_->setDouble(std::string("cloud-attempt-") + kind, secondsSince1970() - secondsAgo);
  }

  // Runs one sync() to its end on the main loop.
  void sync(bool manual) {
    bool over = false;
    status_->sync(manual, [&] { over = true; });
    ASSERT_TRUE(loop_.runUntil([&] { return over; }, 20s));
  }
  void resolve(bool useLocal) {
    bool over = false;
    status_->resolve(useLocal, [&] { over = true; });
    ASSERT_TRUE(loop_.runUntil([&] { return over; }, 20s));
  }

  bool runUntil(const std::function<bool()>& done) { return test::runLoopUntil(loop_, done); }

  EventLoop loop_;
  EventLoopMainQueue queue_{loop_};
  ScopedMainQueue installed_{queue_};
  ScriptedSyncs script_;
  LibraryOperations operations_{environment(15s)};
  std::unique_ptr<LibraryStatus> status_ =
      std::make_unique<LibraryStatus>(&operations_, script_.syncs());
};

TEST_F(LibraryStatusTest, SwitchedOffChangesNothingForEitherService) {
  defaults_->setBool("libraryCloudEnabled", false);
  status_->learnedMessage.set("earlier");
  for (const char* service : {"icloud", "server"}) {
    useService(service);
    sync(true);
  }
  EXPECT_TRUE(script_.resourceCalls.empty());
  EXPECT_TRUE(script_.learnedCalls.empty());
  EXPECT_EQ(status_->learnedMessage.get(), "earlier");
  EXPECT_EQ(status_->revision.get(), 0);
}

TEST_F(LibraryStatusTest, AutomaticSyncGivesWayWhileRimeIsOrMayBeInUse) {
  std::vector<bool> busyChanges;
  Subscription watching = status_->busy.subscribe([&](bool busy) { busyChanges.push_back(busy); });
  for (const std::optional<InputSource>& source :
       {std::optional<InputSource>(InputSource{InputSourceMonitor::kRimeIdentifier, std::nullopt}),
        std::optional<InputSource>()}) {
    monitor_->set(source);
    sync(false);
  }
  EXPECT_TRUE(busyChanges.empty());
  EXPECT_TRUE(script_.learnedCalls.empty());

  sync(true);  // the user's own sync runs all the same
  EXPECT_EQ(script_.resourceCalls.size(), 1u);
  EXPECT_EQ(script_.learnedCalls, std::vector<bool>{false});
  EXPECT_EQ(busyChanges, (std::vector<bool>{true, false}));
  EXPECT_EQ(status_->revision.get(), 2);
}

TEST_F(LibraryStatusTest, CloudThrottlesEachKindByItsOwnAttempts) {
  struct Case {
    std::optional<double> resourceAgo, learnedAgo;
    bool manual;
    bool resource, learned;
  };
  const Case cases[] = {
      {30, 90, false, false, true},
      {90, 30, false, true, false},
      {30, 30, false, false, false},
      {std::nullopt, std::nullopt, false, true, true},
      {30, 30, true, true, true},
      {59.5, 60.5, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.resourceAgo.value_or(-1) << "/" << c.learnedAgo.value_or(-1)
                                    << (c.manual ? " manual" : ""));
    for (const char* kind : {"wordTables", "learned"}) defaults_->remove(std::string("cloud-attempt-") + kind);
    if (c.resourceAgo) attempted("wordTables", *c.resourceAgo);
    if (c.learnedAgo) attempted("learned", *c.learnedAgo);
    script_.resourceCalls.clear();
    script_.learnedCalls.clear();
    sync(c.manual);
    EXPECT_EQ(script_.resourceCalls.size(), c.resource ? 1u : 0u);
    EXPECT_EQ(script_.learnedCalls.size(), c.learned ? 1u : 0u);
    if (c.resource) {
      EXPECT_EQ(script_.resourceCalls[0].automatic, !c.manual);
    }
    EXPECT_FALSE(status_->busy.get());
  }
}

TEST_F(LibraryStatusTest, ServerServiceSyncsLearnedWordsOnEveryRun) {
  useService("server");
  attempted("wordTables", 1);
  attempted("learned", 1);
  status_->resourceMessage.set("untouched");
  sync(false);
  sync(false);
  EXPECT_TRUE(script_.resourceCalls.empty());
  EXPECT_EQ(script_.learnedCalls, (std::vector<bool>{true, true}));
  EXPECT_EQ(status_->resourceMessage.get(), "untouched");
  EXPECT_EQ(status_->revision.get(), 2);
}

TEST_F(LibraryStatusTest, ConflictIsPublishedAndLearnedWordsStillSync) {
  const LibraryConflict conflict("rime-jit-selected-luna.tsv", "selected:aa", "selected:bb");
  status_->resourceMessage.set("earlier failure");
  script_.resourceOutcomes = {error(conflict)};
  sync(true);
  EXPECT_EQ(status_->conflict.get(), conflict);
  EXPECT_EQ(status_->resourceMessage.get(), "");
  EXPECT_EQ(script_.learnedCalls.size(), 1u);
  EXPECT_EQ(status_->revision.get(), 1);  // the learned part only
}

TEST_F(LibraryStatusTest, QuietOutcomesChangeNoMessage) {
  struct Case {
    const char* name;
    std::exception_ptr outcome;
  };
  const Case cases[] = {
      {"deferred", error(MaintenanceDeferred())},
      {"cancelled", error(Cancelled())},
      {"url cancelled", error(UrlError(UrlError::kCancelled, "cancelled"))},
      {"cloud cancelled", error(CloudError(CloudError::kOperationCancelled, "cancelled"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_->resourceMessage.set("resource before");
    status_->learnedMessage.set("learned before");
    script_.learnedCalls.clear();
    script_.resourceOutcomes = {c.outcome};
    sync(true);
    // The learned part waits for the next run.
    EXPECT_TRUE(script_.learnedCalls.empty());
    EXPECT_EQ(status_->resourceMessage.get(), "resource before");
    EXPECT_FALSE(status_->busy.get());

    script_.resourceOutcomes = {};
    script_.learnedOutcomes = {c.outcome};
    sync(true);
    EXPECT_EQ(status_->learnedMessage.get(), "learned before");
    script_.learnedOutcomes = {};
  }
}

TEST_F(LibraryStatusTest, MessagesKeepTheLastFailureUntilTheNextSuccess) {
  const LibraryConflict conflict("rime-jit-selected-luna.tsv", "selected:aa", std::nullopt);
  script_.resourceOutcomes = {error(conflict)};
  sync(true);
  ASSERT_TRUE(status_->conflict.get());
  resolve(true);  // the same conflict once more keeps it shown

  script_.resourceOutcomes = {error(AppError("The library changed while syncing. Try again."))};
  script_.learnedOutcomes = {error(CloudError(CloudError::kNotAuthenticated, "no account"))};
  sync(true);
  EXPECT_EQ(status_->resourceMessage.get(), "The library changed while syncing. Try again.");
  EXPECT_EQ(status_->learnedMessage.get(), "Sign in to WebDAV in Settings to sync this library.");
  // A failed resource part keeps the conflict and the choices made.
  EXPECT_EQ(status_->conflict.get(), conflict);
  EXPECT_EQ(status_->resolutions().size(), 1u);

  // Nothing synced (no server key, say): nothing to report either way.
  script_.learnedOutcomes = {};
  script_.learnedSynced = false;
  const auto revision = status_->revision.get();
  useService("server");
  sync(false);
  EXPECT_EQ(status_->learnedMessage.get(), "Sign in to WebDAV in Settings to sync this library.");
  EXPECT_EQ(status_->revision.get(), revision);

  script_.learnedSynced = true;
  useService("icloud");
  script_.resourceOutcomes = {};
  sync(true);
  EXPECT_EQ(status_->resourceMessage.get(), "");
  EXPECT_EQ(status_->learnedMessage.get(), "");
  EXPECT_FALSE(status_->conflict.get());
  EXPECT_TRUE(status_->resolutions().empty());
  EXPECT_EQ(status_->revision.get(), revision + 2);
}

TEST_F(LibraryStatusTest, ResolveKeepsOneChoicePerConflict) {
  const LibraryConflict first("rime-jit-selected-a.tsv", "selected:11", "selected:22");
  const LibraryConflict second("rime-jit-selected-b.tsv", std::nullopt, "selected:33");
  resolve(true);  // nothing shown: dropped
  EXPECT_TRUE(script_.resourceCalls.empty());

  script_.resourceOutcomes = {error(first)};
  sync(true);
  resolve(true);
  resolve(false);
  ASSERT_EQ(status_->resolutions().size(), 1u);
  EXPECT_FALSE(status_->resolutions()[0].useLocal);

  script_.resourceOutcomes = {error(second)};
  sync(true);
  resolve(true);
  ASSERT_EQ(status_->resolutions().size(), 2u);
  // Each sync gets the choices made before it.
  ASSERT_EQ(script_.resourceCalls.size(), 5u);
  EXPECT_TRUE(script_.resourceCalls[0].resolutions.empty());
  EXPECT_EQ(script_.resourceCalls[1].resolutions, (std::vector{LibraryResolution{first, true}}));
  EXPECT_EQ(script_.resourceCalls[2].resolutions, (std::vector{LibraryResolution{first, false}}));
  EXPECT_EQ(script_.resourceCalls[4].resolutions,
            (std::vector{LibraryResolution{first, false}, LibraryResolution{second, true}}));
}

TEST_F(LibraryStatusTest, OneRunAtATime) {
  script_.holdResource = true;
  bool firstOver = false;
  status_->sync(true, [&] { firstOver = true; });
  EXPECT_TRUE(status_->busy.get());
  ASSERT_TRUE(runUntil([&] { return script_.resourceCallCount() == 1; }));

  // Both return at once while the first run waits.
  bool secondOver = false;
  status_->sync(true, [&] { secondOver = true; });
  EXPECT_TRUE(secondOver);
  status_->conflict.set(LibraryConflict("rime-jit-selected-a.tsv", "selected:1", "selected:2"));
  bool resolveOver = false;
  status_->resolve(true, [&] { resolveOver = true; });
  EXPECT_TRUE(resolveOver);
  EXPECT_TRUE(status_->resolutions().empty());

  script_.release();
  ASSERT_TRUE(loop_.runUntil([&] { return firstOver; }, 20s));
  EXPECT_EQ(script_.resourceCalls.size(), 1u);
  EXPECT_FALSE(status_->busy.get());
}

TEST_F(LibraryStatusTest, CancelledRunEndsSilently) {
  script_.holdResource = true;
  status_->resourceMessage.set("before");
  bool over = false;
  status_->sync(true, [&] { over = true; });
  ASSERT_TRUE(runUntil([&] { return script_.resourceCallCount() == 1; }));
  status_->cancel();
  ASSERT_TRUE(loop_.runUntil([&] { return over; }, 20s));
  EXPECT_EQ(status_->resourceMessage.get(), "before");
  EXPECT_TRUE(script_.learnedCalls.empty());
  EXPECT_FALSE(status_->busy.get());
}

TEST_F(LibraryStatusTest, CloudMessages) {
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  const std::string offline = "Offline. Changes stay on this device until WebDAV is available.";
  const std::string notConfigured = "WebDAV is not configured for this build.";
  const std::string unavailable = "WebDAV is temporarily unavailable. Please try again later.";
  const Case cases[] = {
      {error(CloudError(3, "x")), offline},
      {error(CloudError(4, "x")), offline},
      {error(CloudError(5, "x")), notConfigured},
      {error(CloudError(8, "x")), notConfigured},
      {error(CloudError(10, "x")), notConfigured},
      {error(CloudError(6, "x")), unavailable},
      {error(CloudError(7, "x")), unavailable},
      {error(CloudError(23, "x")), unavailable},
      {error(CloudError(34, "x")), unavailable},
      {error(CloudError(9, "x")), "Sign in to WebDAV in Settings to sync this library."},
      {error(CloudError(25, "x")), "WebDAV storage is full. Free space to resume syncing."},
      {error(CloudError(14, "the server record changed")), "the server record changed"},
      // The store's own reasons, in the interface language.
      {error(CloudError(14, "x", CloudError::Reason::kRecordChanged)),
       "Another device saved to the WebDAV server at the same time. Try syncing again."},
      {error(CloudError(1, "x", CloudError::Reason::kNoStrongETag, "rime-learned-v1")),
       "The WebDAV server gives no strong ETag for rime-learned-v1, so it cannot tell saves from two "
       "devices apart. Set it to send strong ETags (on Apache, for example, FileETag Digest)."},
      {error(AppError("Dictionary sync is already running.")), "Dictionary sync is already running."},
      // A folder name of the build's that the store cannot use is no build
      // without a store.
      {storeError(WebDavConfiguration{.address = "https://dav.example.org/",
                                      .user = "me",
                                      .password = "pw",
                                      .container = "vexo/team",
                                      .temporaryFolder = {}}),
       "This build names its WebDAV folder “vexo/team” (VexoICloudContainer), which is not a "
       "valid folder name."},
  };
  for (const Case& c : cases) EXPECT_EQ(LibraryStatus::cloudMessage(c.error), c.text) << c.text;
}

// A WebDAV address the store cannot use, as the user typed it, is said for
// what it is on the status lines, in the interface language: never as a
// build without a store.
TEST_F(LibraryStatusTest, AnAddressTheStoreCannotUseIsSaidForWhatItIs) {
  installFrontEnd();
  // Servers that serve no WebDAV folder at the address: none there at all
  // (404), or a web server that does not speak WebDAV (405).
  test::RawServer server([](int fd, const std::atomic<bool>& stopping) {
    std::string head;
    if (!test::readHead(fd, stopping, &head)) return;
    const bool plain = head.find(" /plain/ ") != std::string::npos;
    test::sendAll(fd,
                  std::string("HTTP/1.1 ") + (plain ? "405 Method Not Allowed" : "404 Not Found") +
                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                  stopping);
  });
  const std::string missing = server.url("/missing/");
  const std::string plain = server.url("/plain/");
  const std::string invalid =
      "The WebDAV address is not a valid web address. Enter it in full, beginning with https://.";
  const std::string invalidHans = "WebDAV 地址不是有效的网址。请完整输入，以 https:// 开头。";
  const std::string notHttps =
      "The WebDAV address must begin with https:// (plain http:// only for a server on this computer).";
  const std::string notHttpsHans = "WebDAV 地址必须以 https:// 开头（只有本机上的服务器可以使用 http://）。";
  const std::string query = "The WebDAV address must not hold a query or fragment (a part from ? or # on).";
  const std::string queryHans = "WebDAV 地址不能包含查询或片段（从 ? 或 # 开始的部分）。";
  struct Case {
    std::string address;
    std::string english;
    std::string simplified;
  };
  const Case cases[] = {
      {"dav.example.org/remote.php/dav/", invalid, invalidHans},
      {"https://dav.example.org/my files/", invalid, invalidHans},
      {"https://", invalid, invalidHans},
      {"ftp://dav.example.org/dav/", notHttps, notHttpsHans},
      {"http://dav.example.org/dav/", notHttps, notHttpsHans},
      // Said without the address: it holds the password.
      {"https://me:s3cret@dav.example.org/dav/",
       "Enter the user name and password in their own fields, not in the WebDAV address.",
       "请将用户名和密码填入各自的栏位，不要写在 WebDAV 地址中。"},
      {"https://dav.example.org/dav/?user=me", query, queryHans},
      {"https://dav.example.org/dav/#files", query, queryHans},
      {missing, "There is no WebDAV folder at " + missing + ". Check the address.",
       missing + " 处没有 WebDAV 文件夹。请检查地址。"},
      {plain, "There is no WebDAV folder at " + plain + ". Check the address.",
       plain + " 处没有 WebDAV 文件夹。请检查地址。"},
  };

  LibraryCloud cloud(LibraryCloud::Environment{defaults_, nullptr});
  LibraryOperations operations(LibraryOperations::Environment{.cloud = &cloud, .exportTimeout = 15s});
  LibraryStatus status(&operations);
  for (const Case& c : cases) {
    defaults_->setString(LibraryCloud::kAddressKey, c.address);
    for (const auto& [language, expected] : {std::pair{InterfaceLanguage::english, c.english},
                                             std::pair{InterfaceLanguage::simplified, c.simplified}}) {
      SCOPED_TRACE(c.address + " " + expected);
      InterfaceLanguage(language).apply();
      bool over = false;
      status.sync(true, [&] { over = true; });
      ASSERT_TRUE(loop_.runUntil([&] { return over; }, 20s));
      EXPECT_EQ(status.resourceMessage.get(), expected);
      EXPECT_EQ(status.learnedMessage.get(), expected);
    }
  }
  InterfaceLanguage(InterfaceLanguage::english).apply();
}

TEST_F(LibraryStatusTest, Cancellations) {
  EXPECT_TRUE(LibraryStatus::isCancellation(error(Cancelled()), false));
  EXPECT_TRUE(LibraryStatus::isCancellation(error(UrlError(-999, "x")), false));
  EXPECT_TRUE(LibraryStatus::isCancellation(error(CloudError(20, "x")), false));
  EXPECT_FALSE(LibraryStatus::isCancellation(error(UrlError(-1001, "x")), false));
  EXPECT_FALSE(LibraryStatus::isCancellation(error(CloudError(9, "x")), false));
  EXPECT_FALSE(LibraryStatus::isCancellation(error(AppError("x")), false));
  // Anything counts once the run was asked to stop.
  EXPECT_TRUE(LibraryStatus::isCancellation(error(AppError("x")), true));
}

}  // namespace
}  // namespace vexo
