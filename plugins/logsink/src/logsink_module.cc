// Registers the "logsink" engine module with librime when EngineKit loads.
#include <cstddef>

#include <glog/logging.h>
#include <rime_api.h>
#include <rime_logsink_api.h>

#include "log_sink.h"

namespace {

static_assert(sizeof(rime_logsink_record) == 64);
static_assert(offsetof(rime_logsink_record, message) == 8);
static_assert(offsetof(rime_logsink_record, message_length) == 16);
static_assert(offsetof(rime_logsink_record, base_filename) == 24);
static_assert(offsetof(rime_logsink_record, full_filename) == 32);
static_assert(offsetof(rime_logsink_record, line) == 40);
static_assert(offsetof(rime_logsink_record, timestamp_ms) == 48);
static_assert(offsetof(rime_logsink_record, utc_offset_seconds) == 56);
static_assert(sizeof(RimeLogSinkApi) - sizeof(int) == 28);

// glog's standard-error threshold for each of our thresholds; 4 is above
// fatal, so nothing is copied.
constexpr int kStderrSeverity[] = {4, 0, 1, 2, 3};

Bool rime_logsink_add_sink(void* context_object, RimeLogSinkCallback callback) {
  return rime::LogSink::Instance().Add(context_object, callback) ? True : False;
}

Bool rime_logsink_remove_sink(void* context_object) {
  return rime::LogSink::Instance().Remove(context_object) ? True : False;
}

Bool rime_logsink_set_stderr_threshold(int threshold) {
  const unsigned value = static_cast<unsigned>(threshold);
  if (value > RIME_LOGSINK_THRESHOLD_FATAL)
    return False;
  google::SetStderrLogging(kStderrSeverity[value]);
  return True;
}

void rime_logsink_initialize() {}

void rime_logsink_finalize() {}

RimeCustomApi* rime_logsink_get_api() {
  static RimeLogSinkApi api = [] {
    RimeLogSinkApi record{};
    RIME_STRUCT_INIT(RimeLogSinkApi, record);
    record.add_sink = &rime_logsink_add_sink;
    record.remove_sink = &rime_logsink_remove_sink;
    record.set_stderr_threshold = &rime_logsink_set_stderr_threshold;
    return record;
  }();
  return reinterpret_cast<RimeCustomApi*>(&api);
}

}  // namespace

extern "C" {
RIME_REGISTER_CUSTOM_MODULE(logsink) {
  module->get_api = &rime_logsink_get_api;
}
}
