#include "varpage_table.h"

#include <map>

#include <rime/common.h>
#include <rime/context.h>
#include <rime/service.h>

#include "varpage_paging.h"

namespace rime {
namespace varpage {
namespace {

struct Entry {
  RimeSessionId session_id = 0;
  // Weak: a binding must not keep its session alive, and an ended session
  // must be told from a new one that landed at the same address.
  std::weak_ptr<Session> session;
  RimeVarPageResolver resolver = nullptr;
  void* context_object = nullptr;
};

struct Table {
  std::mutex mutex;
  std::map<Context*, Entry> entries;
  std::map<RimeSessionId, Context*> session_contexts;
  std::map<Context*, Context*> switcher_contexts;

  // Requires mutex.
  void Drop(std::map<Context*, Entry>::iterator it) {
    auto row = session_contexts.find(it->second.session_id);
    if (row != session_contexts.end() && row->second == it->first)
      session_contexts.erase(row);
    entries.erase(it);
  }

  // Requires mutex.
  void Sweep() {
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (it->second.session.expired())
        Drop(it);
      it = next;
    }
  }
};

// Never freed: engine threads may still reach it while the process exits.
Table& table() {
  static Table* instance = new Table;
  return *instance;
}

}  // namespace

std::recursive_mutex& EngineGuard() {
  static std::recursive_mutex* guard = new std::recursive_mutex;
  return *guard;
}

std::optional<Binding> FindBinding(Context* context) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(context);
  if (it == t.entries.end())
    return std::nullopt;
  if (it->second.session.expired()) {
    t.Drop(it);
    return std::nullopt;
  }
  return Binding{it->second.session_id, it->second.resolver,
                 it->second.context_object};
}

bool SweepAndFind(Context* context) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.Sweep();
  return t.entries.count(context) != 0;
}

Bool SetResolver(RimeSessionId session_id, RimeVarPageResolver resolver,
                 void* context_object) {
  if (!resolver)
    return False;
  std::lock_guard<std::recursive_mutex> guard(EngineGuard());
  an<Session> session = Service::instance().GetSession(session_id);
  if (!session)
    return False;
  Context* target = session->context();
  if (!target)
    return False;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto switcher = t.switcher_contexts.find(target);
  if (switcher != t.switcher_contexts.end() && switcher->second)
    target = switcher->second;
  t.Sweep();
  for (auto it = t.session_contexts.begin(); it != t.session_contexts.end();) {
    if (it->first != session_id && it->second == target)
      it = t.session_contexts.erase(it);
    else
      ++it;
  }
  auto own = t.session_contexts.find(session_id);
  if (own != t.session_contexts.end() && own->second != target)
    t.entries.erase(own->second);
  t.session_contexts[session_id] = target;
  t.entries[target] = Entry{session_id, session, resolver, context_object};
  return True;
}

Bool ClearResolver(RimeSessionId session_id) {
  std::lock_guard<std::recursive_mutex> guard(EngineGuard());
  Context* context = nullptr;
  // Keeps the session, and with it the context, alive while the cleared
  // properties are written.
  an<Session> alive;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto row = t.session_contexts.find(session_id);
    if (row == t.session_contexts.end())
      return False;
    context = row->second;
    auto it = t.entries.find(context);
    if (it != t.entries.end() && it->second.session_id == session_id) {
      alive = it->second.session.lock();
      t.entries.erase(it);
    }
    t.session_contexts.erase(row);
  }
  if (context && alive) {
    WriteProperty(context, kIndexProperty, "");
    WriteProperty(context, kSourceProperty, "");
  }
  return True;
}

void PublishSwitcherContext(Context* switcher, Context* attached) {
  if (!switcher)
    return;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.switcher_contexts[switcher] = attached;
}

void UnpublishSwitcherContext(Context* switcher) {
  if (!switcher)
    return;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.switcher_contexts.erase(switcher);
}

void Reset() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.entries.clear();
  t.session_contexts.clear();
  t.switcher_contexts.clear();
}

}  // namespace varpage
}  // namespace rime
