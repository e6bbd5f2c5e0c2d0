// The Secret Service through libsecret.
#include <libsecret/secret.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/SecretStore.h"
#include "support/Sleep.h"
#include "support/Text.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using Status = SecretStore::Status;

// libsecret adds "xdg:schema" with the schema's name to what it stores and
// searches for, so only our own items ever match.
const SecretSchema* itemSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.vexoinput.companion.Secret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using Value = std::unique_ptr<SecretValue, ValueUnref>;

struct TableUnref {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributeTable = std::unique_ptr<GHashTable, TableUnref>;

struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsFree>;

class ErrorSlot {
 public:
  ErrorSlot() = default;
  ~ErrorSlot() { clear(); }
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;

  GError** out() { return &error_; }
  const GError* get() const { return error_; }
  void clear() { g_clear_error(&error_); }

 private:
  GError* error_ = nullptr;
};

// The GLib state of one call, declared before anything the call makes so
// that it ends last. Its own main context is the thread's default for the
// call: every source libsecret and GDBus attach for the call lands there,
// not in a context someone else runs (or nobody does). GDBus may drop the
// last reference to a proxy on its worker thread a moment after the answer
// was handed over; the proxy's finalization then queues its clean-up in this
// context, so the call waits for every object it tracks to be finalized and
// runs what they queued before it lets the context go. Nothing of the call
// is left behind, and the next call connects afresh.
class Call {
 public:
  explicit Call(std::chrono::milliseconds deadline)
      : pending_(std::make_shared<Pending>()), cancellable_(g_cancellable_new()) {
    // A service that never answers, or a prompt nobody answers, ends here.
    watchdog_ = std::jthread(
        [cancellable = Ref<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable_.get()))),
         deadline](std::stop_token stop) {
          if (sleepUnlessStopped(deadline, stop)) g_cancellable_cancel(cancellable.get());
        });
    context_ = g_main_context_new();
    pending_->context = g_main_context_ref(context_);
    g_main_context_push_thread_default(context_);
  }

  ~Call() {
    watchdog_.request_stop();
    watchdog_.join();
    cancellable_.reset();
    const auto giveUp = std::chrono::steady_clock::now() + 2s;
    while (pending_->alive.load() > 0 && std::chrono::steady_clock::now() < giveUp) {
      // Wakes at least every 50 ms, so the bound holds whatever happens.
      GSource* tick = g_timeout_source_new(50);
      g_source_set_callback(tick, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
                            nullptr, nullptr);
      g_source_attach(tick, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool timedOut() const { return g_cancellable_is_cancelled(cancellable_.get()); }

  // The call waits for `object`'s finalization before it ends.
  void track(gpointer object) {
    static const GQuark quark = g_quark_from_static_string("vexo-secret-call");
    pending_->alive.fetch_add(1);
    g_object_set_qdata_full(G_OBJECT(object), quark, new std::shared_ptr<Pending>(pending_),
                            +[](gpointer data) {
                              auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
                              (*pending)->alive.fetch_sub(1);
                              g_main_context_wakeup((*pending)->context);
                              delete pending;
                            });
  }

 private:
  // Shared with the finalization callbacks, which may run on GDBus's thread.
  struct Pending {
    std::atomic<int> alive{0};
    GMainContext* context = nullptr;
    ~Pending() {
      if (context != nullptr) g_main_context_unref(context);
    }
  };

  std::shared_ptr<Pending> pending_;
  GMainContext* context_ = nullptr;
  Ref<GCancellable> cancellable_;
  std::jthread watchdog_;
};

// A proxy and a session of our own, never libsecret's shared proxy: that one
// keeps its bus connection for the life of the process.
Ref<SecretService> openService(Call& call, ErrorSlot& error) {
  auto* service = static_cast<SecretService*>(
      g_object_new(SECRET_TYPE_SERVICE, "flags", SECRET_SERVICE_OPEN_SESSION, nullptr));
  call.track(service);
  Ref<SecretService> owned(service);
  if (!g_initable_init(G_INITABLE(service), call.cancellable(), error.out())) return nullptr;
  return owned;
}

AttributeTable attributesFor(const SecretQuery& query) {
  // The strings stay owned by the query, which outlives the table.
  AttributeTable table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(query.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"),
                      const_cast<char*>(query.account.c_str()));
  return table;
}

Items search(Call& call, SecretService* service, GHashTable* attributes, ErrorSlot& error) {
  // No SECRET_SEARCH_UNLOCK: unlocking asks the user.
  Items items(secret_service_search_sync(service, itemSchema(), attributes, SECRET_SEARCH_ALL,
                                         call.cancellable(), error.out()));
  for (GList* it = items.get(); it != nullptr; it = it->next) call.track(it->data);
  return items;
}

Status statusFor(const Call& call, const GError* error) {
  if (call.timedOut()) return SecretStore::kNotAvailable;
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED:
        return SecretStore::kInteractionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return SecretStore::kItemNotFound;
      default:
        return SecretStore::kInternalError;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_ACCESS_DENIED:
        return SecretStore::kAuthFailed;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return SecretStore::kItemNotFound;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
        return SecretStore::kNotAvailable;
      default:
        return SecretStore::kInternalError;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CANCELLED:
      case G_IO_ERROR_CONNECTION_CLOSED:
        return SecretStore::kNotAvailable;
      default:
        return SecretStore::kInternalError;
    }
  }
  return SecretStore::kInternalError;
}

// False also when there is no default collection or the question fails.
bool defaultCollectionLocked(Call& call, SecretService* service) {
  ErrorSlot error;
  Ref<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(), error.out()));
  if (!collection) return false;
  call.track(collection.get());
  return secret_collection_get_locked(collection.get());
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(LibsecretOptions options) : options_(options) {}

  Found lookup(const SecretQuery& query) override {
    Call call(options_.deadline);
    ErrorSlot error;
    Ref<SecretService> service = openService(call, error);
    if (!service) return Found{kNotAvailable, {}};
    AttributeTable attributes = attributesFor(query);
    Items items = search(call, service.get(), attributes.get(), error);
    if (error.get() != nullptr) return Found{statusFor(call, error.get()), {}};
    // The first unlocked item that gives its secret; else why none did.
    Found found{kItemNotFound, {}};
    for (GList* it = items.get(); it != nullptr; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      if (secret_item_get_locked(item)) {
        found.status = kInteractionNotAllowed;
        continue;
      }
      if (!secret_item_load_secret_sync(item, call.cancellable(), error.out())) {
        if (found.status == kItemNotFound) found.status = statusFor(call, error.get());
        error.clear();
        continue;
      }
      Value value(secret_item_get_secret(item));
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      return Found{kSuccess, text::repairUtf8(std::string_view(bytes, length))};
    }
    // A keyring that was not unlocked at login shows none of its items, so
    // a locked default collection may well hold the one asked for.
    if (found.status == kItemNotFound && defaultCollectionLocked(call, service.get())) {
      found.status = kInteractionNotAllowed;
    }
    return found;
  }

  Status save(std::string_view secret, const SecretQuery& query) override {
    Call call(options_.deadline);
    ErrorSlot error;
    Ref<SecretService> service = openService(call, error);
    if (!service) return kNotAvailable;
    AttributeTable attributes = attributesFor(query);
    Value value(secret_value_new(secret.empty() ? "" : secret.data(),
                                 static_cast<gssize>(secret.size()), "text/plain"));

    // Update what matches, wherever it is, as a keychain update would.
    Items items = search(call, service.get(), attributes.get(), error);
    if (error.get() != nullptr) return statusFor(call, error.get());
    for (GList* it = items.get(); it != nullptr; it = it->next) {
      if (secret_item_get_locked(static_cast<SecretItem*>(it->data))) {
        return kInteractionNotAllowed;
      }
    }
    for (GList* it = items.get(); it != nullptr; it = it->next) {
      if (!secret_item_set_secret_sync(static_cast<SecretItem*>(it->data), value.get(),
                                       call.cancellable(), error.out())) {
        return statusFor(call, error.get());
      }
    }
    if (items) return kSuccess;

    // Nothing matched: add to the default collection. libsecret would ask
    // the user to create a missing one, or to unlock a locked one; both are
    // left to the keyring's own tools.
    Ref<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(),
        error.out()));
    if (error.get() != nullptr) return statusFor(call, error.get());
    if (!collection) return kNoDefaultKeychain;
    call.track(collection.get());
    if (secret_collection_get_locked(collection.get())) return kInteractionNotAllowed;
    // Replacing keeps one item even when another process added it meanwhile.
    Ref<SecretItem> item(secret_item_create_sync(collection.get(), itemSchema(), attributes.get(),
                                                 query.label.c_str(), value.get(),
                                                 SECRET_ITEM_CREATE_REPLACE, call.cancellable(),
                                                 error.out()));
    if (!item) return statusFor(call, error.get());
    call.track(item.get());
    return kSuccess;
  }

 private:
  LibsecretOptions options_;
};

}  // namespace

std::shared_ptr<SecretStore> makeLibsecretStore(LibsecretOptions options) {
  return std::make_shared<LibsecretStore>(options);
}

}  // namespace vexo
