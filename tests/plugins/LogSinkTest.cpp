// The "logsink" module: real librime and glog messages reach host callbacks.
#include <fcntl.h>
#include <glog/logging.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RimeEngineEnvironment.h"

namespace vexo::test {
namespace {

struct Received {
  const void* sink;
  int32_t severity;
  std::string message;
  std::string baseFilename;
  std::string fullFilename;
  int32_t line;
  int64_t timestampMs;
  int32_t utcOffsetSeconds;
  const char* messagePointer;
};

// Collects what every callback registered with it receives.
struct Journal {
  std::mutex mutex;
  std::vector<Received> records;

  std::vector<Received> containing(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Received> result;
    for (const Received& r : records) {
      if (r.message.find(text) != std::string::npos) {
        result.push_back(r);
      }
    }
    return result;
  }
};

Journal g_journal;

void journalCallback(void* context, const rime_logsink_record* record) {
  std::lock_guard<std::mutex> lock(g_journal.mutex);
  g_journal.records.push_back(Received{
      context, record->severity,
      std::string(record->message, static_cast<size_t>(record->message_length)),
      record->base_filename ? record->base_filename : "",
      record->full_filename ? record->full_filename : "", record->line, record->timestamp_ms,
      record->utc_offset_seconds, record->message});
}

void otherCallback(void*, const rime_logsink_record*) {}

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Redirects standard error into a file while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) : file_(file) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string finish() {
    restore();
    return readAll(file_);
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

class LogSink : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = logSinkApi();
    ASSERT_NE(api_, nullptr);
  }
  RimeLogSinkApi* api_ = nullptr;
};

TEST_F(LogSink, CallbacksReceiveTheSameLibrimeMessageInRegistrationOrder) {
  // Kolkata is 5h30 from UTC: the offset is passed in seconds, not hours.
  ScopedEnv zone("TZ", "Asia/Kolkata");
  tzset();
  char contexts[2];
  char* higher = &contexts[1];
  char* lower = &contexts[0];
  ASSERT_TRUE(api_->add_sink(higher, &journalCallback));
  ASSERT_TRUE(api_->add_sink(lower, &journalCallback));

  const int64_t before = nowMs();
  RimeSessionId id = rime()->create_session();
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(rime()->destroy_session(id));  // librime logs "engine disposed."
  const int64_t after = nowMs();

  EXPECT_TRUE(api_->remove_sink(higher));
  EXPECT_TRUE(api_->remove_sink(lower));
  const std::vector<Received> got = g_journal.containing("engine disposed.");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].sink, higher) << "the first added is called first";
  EXPECT_EQ(got[1].sink, lower);
  const Received& r = got[0];
  EXPECT_EQ(r.message, "engine disposed.") << "the length stops before the newline";
  EXPECT_EQ(r.severity, 0);
  EXPECT_EQ(r.baseFilename, "engine.cc");
  EXPECT_TRUE(r.fullFilename.ends_with("engine.cc"));
  EXPECT_GT(r.line, 0);
  EXPECT_GE(r.timestampMs, before);
  EXPECT_LE(r.timestampMs, after);
  EXPECT_EQ(r.utcOffsetSeconds, 19800);
  for (const Received& other : got) {
    EXPECT_EQ(other.message, r.message);
    EXPECT_EQ(other.messagePointer, r.messagePointer) << "one record for all callbacks";
    EXPECT_EQ(other.baseFilename, r.baseFilename);
    EXPECT_EQ(other.fullFilename, r.fullFilename);
    EXPECT_EQ(other.line, r.line);
    EXPECT_EQ(other.timestampMs, r.timestampMs);
    EXPECT_EQ(other.utcOffsetSeconds, r.utcOffsetSeconds);
  }
}

TEST_F(LogSink, AddAndRemove) {
  char a = 0, b = 0;
  enum Op { kAdd, kRemove };
  struct Step {
    Op op;
    void* context;
    RimeLogSinkCallback callback;
    Bool expected;
  };
  const Step steps[] = {
      {kRemove, &a, nullptr, False},  // never added
      {kAdd, &a, nullptr, False},     // null callback
      {kAdd, &a, &journalCallback, True},
      {kAdd, &a, &otherCallback, False},  // already added: the first stays
      {kAdd, nullptr, &otherCallback, True},  // null is a valid key
      {kAdd, &b, &journalCallback, True},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(&s - steps);
    EXPECT_EQ(s.op == kAdd ? api_->add_sink(s.context, s.callback) : api_->remove_sink(s.context),
              s.expected);
  }
  LOG(WARNING) << "add-and-remove probe";
  const std::vector<Received> got = g_journal.containing("add-and-remove probe");
  ASSERT_EQ(got.size(), 2u) << "a keeps its first callback";
  EXPECT_EQ(got[0].sink, &a);
  EXPECT_EQ(got[0].severity, 1);
  EXPECT_EQ(got[1].sink, &b);

  for (const Step& s : {Step{kRemove, &a, nullptr, True}, Step{kRemove, &a, nullptr, False},
                        Step{kRemove, nullptr, nullptr, True}, Step{kRemove, &b, nullptr, True}}) {
    EXPECT_EQ(api_->remove_sink(s.context), s.expected);
  }
  LOG(WARNING) << "after removal probe";
  EXPECT_TRUE(g_journal.containing("after removal probe").empty());
}

TEST_F(LogSink, StderrThresholdTable) {
  TempDir dir;
  const bool savedAlso = FLAGS_alsologtostderr;
  const bool savedTo = FLAGS_logtostderr;
  FLAGS_alsologtostderr = false;
  FLAGS_logtostderr = false;
  struct Case {
    int threshold;
    int glogSeverity;
    bool info, warning, error;  // copied to standard error
  };
  const Case cases[] = {
      {RIME_LOGSINK_THRESHOLD_NONE, 4, false, false, false},
      {RIME_LOGSINK_THRESHOLD_INFORMATION, 0, true, true, true},
      {RIME_LOGSINK_THRESHOLD_WARNING, 1, false, true, true},
      {RIME_LOGSINK_THRESHOLD_ERROR, 2, false, false, true},
      {RIME_LOGSINK_THRESHOLD_FATAL, 3, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threshold);
    ASSERT_TRUE(api_->set_stderr_threshold(c.threshold));
    EXPECT_EQ(FLAGS_stderrthreshold, c.glogSeverity);
    StderrCapture capture(dir / "stderr.txt");
    LOG(INFO) << "threshold probe info";
    LOG(WARNING) << "threshold probe warning";
    LOG(ERROR) << "threshold probe error";
    const std::string text = capture.finish();
    EXPECT_EQ(text.find("threshold probe info") != std::string::npos, c.info) << text;
    EXPECT_EQ(text.find("threshold probe warning") != std::string::npos, c.warning) << text;
    EXPECT_EQ(text.find("threshold probe error") != std::string::npos, c.error) << text;
  }
  ASSERT_TRUE(api_->set_stderr_threshold(RIME_LOGSINK_THRESHOLD_WARNING));
  for (int bad : {5, 100, -1}) {
    EXPECT_FALSE(api_->set_stderr_threshold(bad)) << bad;
    EXPECT_EQ(FLAGS_stderrthreshold, 1) << "unchanged";
  }
  FLAGS_alsologtostderr = savedAlso;
  FLAGS_logtostderr = savedTo;
}

// Logs and tries to change the callbacks from inside a callback.
std::atomic<int> g_reentrantCalls{0};
std::atomic<int> g_ownMessages{0};
std::atomic<int> g_reentrantRefused{0};

void reentrantCallback(void* context, const rime_logsink_record* record) {
  const std::string message(record->message, record->message_length);
  if (message == "logged from a callback") {
    ++g_ownMessages;
  }
  if (message != "reentry probe") {
    return;
  }
  ++g_reentrantCalls;
  LOG(INFO) << "logged from a callback";
  RimeLogSinkApi* api = logSinkApi();
  if (!api->add_sink(&g_reentrantCalls, &otherCallback) && !api->remove_sink(context)) {
    ++g_reentrantRefused;
  }
}

TEST_F(LogSink, CallbackMayLogButNotChangeCallbacks) {
  char context = 0;
  ASSERT_TRUE(api_->add_sink(&context, &reentrantCallback));
  ASSERT_TRUE(api_->add_sink(&g_journal, &journalCallback));
  // A deadlock must fail the test, not hang it.
  auto done = std::async(std::launch::async, [] { LOG(INFO) << "reentry probe"; });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "a callback that logs deadlocked";
    std::_Exit(1);
  }
  EXPECT_EQ(g_reentrantCalls.load(), 1);
  EXPECT_EQ(g_ownMessages.load(), 0) << "its own message is not handed back";
  EXPECT_EQ(g_reentrantRefused.load(), 1);
  EXPECT_EQ(g_journal.containing("reentry probe").size(), 1u);
  EXPECT_TRUE(g_journal.containing("logged from a callback").empty());
  EXPECT_TRUE(api_->remove_sink(&context));
  EXPECT_TRUE(api_->remove_sink(&g_journal));
}

std::atomic<bool> g_removed{false};
std::atomic<int> g_callsAfterRemoval{0};
std::atomic<int> g_calls{0};

void countingCallback(void*, const rime_logsink_record*) {
  if (g_removed.load()) {
    ++g_callsAfterRemoval;
  }
  ++g_calls;
  // Widen the window in which removal has to wait for a running callback.
  std::this_thread::yield();
}

TEST_F(LogSink, RemovalWaitsForRunningCallbacksAndStopsThem) {
  char context = 0;
  ASSERT_TRUE(api_->add_sink(&context, &countingCallback));
  std::atomic<bool> stop{false};
  std::atomic<long> logged{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      while (!stop.load()) {
        LOG(INFO) << "busy logger";
        ++logged;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_calls.load() < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GE(g_calls.load(), 100);
  ASSERT_TRUE(api_->remove_sink(&context));
  g_removed = true;
  const long mark = logged.load();
  while (logged.load() < mark + 300 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  stop = true;
  for (auto& thread : loggers) {
    thread.join();
  }
  EXPECT_GE(logged.load(), mark + 300);
  EXPECT_EQ(g_callsAfterRemoval.load(), 0);
}

}  // namespace
}  // namespace vexo::test
