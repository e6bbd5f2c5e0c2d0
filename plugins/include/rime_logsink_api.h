/*
 * The "logsink" engine module of EngineKit: the engine's log messages
 * (librime logs through glog) delivered to host callbacks, one record per
 * message, and the choice of which severities glog copies to standard error.
 *
 * Reach it through librime's module registry:
 *   RimeModule* m = RimeFindModule("logsink");
 *   RimeLogSinkApi* api = (RimeLogSinkApi*)m->get_api();
 *
 * Linking: the module registers itself when EngineKit is loaded. A linker
 * that drops unused libraries (--as-needed) drops EngineKit from a host that
 * calls none of its symbols; call rime_require_module_logsink() once (it
 * does nothing) so the host keeps the library.
 *
 * Threads: every function may be called on any thread. Callbacks run on the
 * thread that logged the message, possibly on several threads at once, and
 * in the order they were added. Once remove_sink has returned, its callback
 * is neither running nor called again (remove_sink waits for running
 * callbacks).
 *
 * Callbacks run after glog has released its own lock, so a callback may log;
 * messages it logs are not handed to the callbacks again. A callback must not
 * call add_sink or remove_sink: such calls return False.
 */
#ifndef RIME_LOGSINK_API_H_
#define RIME_LOGSINK_API_H_

#include <rime_api.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One log message. The record and every text it points to are valid only
 * during the callback. */
typedef struct rime_logsink_record_t {
  int32_t severity;              /* 0 information, 1 warning, 2 error, 3 fatal */
  const char* message;           /* not NUL-terminated: bounded by message_length */
  uint64_t message_length;
  const char* base_filename;     /* source file name without its folder */
  const char* full_filename;     /* source file path, as glog reports it */
  int32_t line;
  int64_t timestamp_ms;          /* milliseconds since the Unix epoch */
  int32_t utc_offset_seconds;    /* offset of the local time from UTC */
} rime_logsink_record;

typedef void (*RimeLogSinkCallback)(void* context_object,
                                    const rime_logsink_record* record);

/* Which severities glog copies to standard error. */
typedef enum rime_logsink_threshold_t {
  RIME_LOGSINK_THRESHOLD_NONE = 0,        /* nothing */
  RIME_LOGSINK_THRESHOLD_INFORMATION = 1, /* information and above */
  RIME_LOGSINK_THRESHOLD_WARNING = 2,     /* warnings and above */
  RIME_LOGSINK_THRESHOLD_ERROR = 3,       /* errors and fatal */
  RIME_LOGSINK_THRESHOLD_FATAL = 4        /* fatal only */
} rime_logsink_threshold;

typedef struct rime_logsink_api_t {
  int data_size; /* 28: the size of the record less this field */

  /* Adds `callback` under the key `context_object` (NULL is a valid key).
   * Returns False for a NULL callback, for a key already added (its
   * callback is kept) and when called from inside a callback. */
  Bool (*add_sink)(void* context_object, RimeLogSinkCallback callback);

  /* Removes the callback added under `context_object`; returns False when
   * there is none or when called from inside a callback. */
  Bool (*remove_sink)(void* context_object);

  /* Sets glog's standard-error threshold (process-wide); returns False and
   * changes nothing for a value above RIME_LOGSINK_THRESHOLD_FATAL. glog
   * copies everything to standard error anyway while its "alsologtostderr"
   * flag is on (librime sets it when the host passes an app_name). */
  Bool (*set_stderr_threshold)(int threshold);
} RimeLogSinkApi;

/* Does nothing; calling it keeps EngineKit linked (see above). */
void rime_require_module_logsink(void);

#ifdef __cplusplus
}
#endif

#endif /* RIME_LOGSINK_API_H_ */
