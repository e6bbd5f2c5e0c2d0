// The process-wide binding table of the "varpage" module: which context a
// session's resolver serves, and which context a schema switcher stands for.
#ifndef VEXO_PLUGINS_VARPAGE_TABLE_H_
#define VEXO_PLUGINS_VARPAGE_TABLE_H_

#include <optional>
#include <mutex>

#include <rime_api.h>
#include <rime_varpage_api.h>

namespace rime {

class Context;

namespace varpage {

inline constexpr char kIndexProperty[] = "varpage.index";
inline constexpr char kSourceProperty[] = "varpage.source";
inline constexpr char kSourceClient[] = "client";

// Serialises the host API's session lookups and property writes with the
// module's work on the engine's thread (key handling, context updates).
// Recursive: property writes notify the engine, which may come back here.
// Lock order: this guard before the table's own lock; never the reverse.
std::recursive_mutex& EngineGuard();

// A live binding's fields, copied out of the table so the resolver can be
// called without the table lock.
struct Binding {
  RimeSessionId session_id;
  RimeVarPageResolver resolver;
  void* context_object;
};

// The live binding of `context`, if any; an expired one is dropped on the
// way. Thread-safe.
std::optional<Binding> FindBinding(Context* context);

// Drops every binding whose session has ended, then answers whether
// `context` has a live binding. Thread-safe.
bool SweepAndFind(Context* context);

// Host API (any thread). See rime_varpage_api.h.
Bool SetResolver(RimeSessionId session_id, RimeVarPageResolver resolver,
                 void* context_object);
Bool ClearResolver(RimeSessionId session_id);

// Maps a schema switcher's context to the context of the engine it is
// attached to, so a binding made while the switcher is shown serves the
// session's main context. Null switcher contexts are ignored.
void PublishSwitcherContext(Context* switcher, Context* attached);
void UnpublishSwitcherContext(Context* switcher);

// Empties the table (module finalisation).
void Reset();

}  // namespace varpage
}  // namespace rime

#endif  // VEXO_PLUGINS_VARPAGE_TABLE_H_
