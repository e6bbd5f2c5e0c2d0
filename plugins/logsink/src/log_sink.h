// The process-wide glog sink of the "logsink" module: hands every message
// glog emits to the host callbacks added through the module's API.
#ifndef VEXO_PLUGINS_LOGSINK_LOG_SINK_H_
#define VEXO_PLUGINS_LOGSINK_LOG_SINK_H_

#include <memory>

#include <rime_logsink_api.h>

namespace rime {

class LogSink {
 public:
  // The one instance, created (and registered with glog) on first call;
  // never destroyed, as glog may log until the process ends. Thread-safe.
  static LogSink& Instance();

  // See add_sink and remove_sink in rime_logsink_api.h. Thread-safe.
  bool Add(void* context_object, RimeLogSinkCallback callback);
  bool Remove(void* context_object);

  class Impl;

 private:
  LogSink();
  std::unique_ptr<Impl> impl_;
};

}  // namespace rime

#endif  // VEXO_PLUGINS_LOGSINK_LOG_SINK_H_
