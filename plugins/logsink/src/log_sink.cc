#include "log_sink.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

namespace rime {
namespace {

// A message glog has handed to send(), kept until glog calls WaitTillSent()
// on the same thread with its own lock released.
struct PendingMessage {
  bool present = false;
  rime_logsink_record record{};
  std::string text;
};

thread_local PendingMessage t_pending;
// Set while this thread runs callbacks: a callback's own messages are not
// delivered again, and it cannot add or remove callbacks (that would wait
// for itself).
thread_local bool t_in_callback = false;

}  // namespace

// Callbacks do not run inside send(): glog calls it with its log mutex held,
// so a callback that logged would deadlock. They run in WaitTillSent(),
// which glog calls on the logging thread after releasing that mutex.
class LogSink::Impl : public google::LogSink {
 public:
  Impl() { google::AddLogSink(this); }
  ~Impl() override { google::RemoveLogSink(this); }

  bool Add(void* context_object, RimeLogSinkCallback callback) {
    if (!callback || t_in_callback)
      return false;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    for (const auto& entry : callbacks_) {
      if (entry.first == context_object)
        return false;
    }
    callbacks_.emplace_back(context_object, callback);
    count_.store(callbacks_.size(), std::memory_order_relaxed);
    return true;
  }

  bool Remove(void* context_object) {
    if (t_in_callback)
      return false;
    std::unique_lock<std::shared_mutex> lock(mutex_);
    for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
      if (it->first == context_object) {
        callbacks_.erase(it);
        count_.store(callbacks_.size(), std::memory_order_relaxed);
        return true;
      }
    }
    return false;
  }

  void send(google::LogSeverity severity, const char* full_filename,
            const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message,
            size_t message_len) override {
    if (t_in_callback || count_.load(std::memory_order_relaxed) == 0)
      return;
    PendingMessage& pending = t_pending;
    pending.text.assign(message, message_len);
    rime_logsink_record& record = pending.record;
    record.severity = severity;
    record.message_length = message_len;
    record.base_filename = base_filename;
    record.full_filename = full_filename;
    record.line = line;
    record.timestamp_ms = static_cast<int64_t>(time.timestamp()) * 1000 +
                          time.usec() / 1000;
    record.utc_offset_seconds = static_cast<int32_t>(time.gmtoff());
    pending.present = true;
  }

  void WaitTillSent() override {
    if (t_in_callback || !t_pending.present)
      return;
    t_pending.present = false;
    rime_logsink_record record = t_pending.record;
    const std::string text = std::move(t_pending.text);
    record.message = text.data();
    t_in_callback = true;
    {
      std::shared_lock<std::shared_mutex> lock(mutex_);
      for (const auto& [context_object, callback] : callbacks_)
        callback(context_object, &record);
    }
    t_in_callback = false;
  }

 private:
  std::shared_mutex mutex_;
  // In the order they were added; a host has few, so a vector serves.
  std::vector<std::pair<void*, RimeLogSinkCallback>> callbacks_;
  // Lets send() skip copying while nobody listens, without taking mutex_.
  std::atomic<size_t> count_{0};
};

LogSink::LogSink() : impl_(std::make_unique<Impl>()) {}

LogSink& LogSink::Instance() {
  static LogSink* instance = new LogSink;
  return *instance;
}

bool LogSink::Add(void* context_object, RimeLogSinkCallback callback) {
  return impl_->Add(context_object, callback);
}

bool LogSink::Remove(void* context_object) {
  return impl_->Remove(context_object);
}

}  // namespace rime
