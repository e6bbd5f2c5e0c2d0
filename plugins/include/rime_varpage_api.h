/*
 * The "varpage" engine module of EngineKit: candidate pages of varying size.
 *
 * A host registers, per session, a resolver that answers which page holds a
 * candidate index. The module's selector (it replaces librime's "selector")
 * then turns pages and maps select keys through that resolver, and publishes
 * the highlighted index in two context properties of the bound context:
 *   "varpage.index"  the highlighted candidate index in decimal ("" cleared);
 *   "varpage.source" "client" after a page turn the resolver decided
 *                    ("" cleared; a fixed-size page turn leaves it alone).
 * Without a resolver the selector pages like the stock one, in pages of the
 * schema's page size.
 *
 * Reach it through librime's module registry:
 *   RimeModule* m = RimeFindModule("varpage");
 *   RimeVarPageApi* api = (RimeVarPageApi*)m->get_api();
 * The module must be loaded after librime's "default" module: list it after
 * "default" in RimeTraits.modules.
 *
 * Linking: the module registers itself when EngineKit is loaded. A linker
 * that drops unused libraries (--as-needed) drops EngineKit from a host that
 * calls none of its symbols; call rime_require_module_varpage() once (it does
 * nothing) so the host keeps the library.
 *
 * Threads: set_resolver and clear_resolver may be called on any thread.
 * Their session lookups and property writes are serialised with this
 * module's key handling and context updates on the engine's thread: a call
 * made while such work runs returns after it. The resolver runs on the
 * engine's thread while a key is processed, and the host's notification
 * handler may run while a property is written; neither may wait for another
 * thread that calls into this API, and the notification handler must not
 * call it.
 */
#ifndef RIME_VARPAGE_API_H_
#define RIME_VARPAGE_API_H_

#include <rime_api.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One page: absolute index of its first candidate and its candidate count. */
typedef struct rime_varpage_page_t {
  size_t start;
  size_t count;
} rime_varpage_page;

/*
 * Fills *page with the page that holds candidate `index` and returns True,
 * or returns False to decline. `page` arrives zeroed. A page that is empty,
 * larger than RIME_VARPAGE_MAX_PAGE_COUNT candidates, starts more than
 * RIME_VARPAGE_MAX_PAGE_COUNT past `index`, or reaches past the menu is
 * refused: the key is consumed and the highlight stays where it is.
 */
typedef Bool (*RimeVarPageResolver)(void* context_object,
                                    RimeSessionId session_id,
                                    size_t index,
                                    rime_varpage_page* page);

/* The largest page a resolver may return; it also bounds how far ahead of
 * the index a page may start. It keeps a resolver from making the menu
 * translate its whole candidate list. */
#define RIME_VARPAGE_MAX_PAGE_COUNT 64

typedef struct rime_varpage_api_t {
  int data_size; /* 20: the size of the record less this field */

  /*
   * Binds `resolver` (called with `context_object`) to the session's current
   * context; while the schema switcher is shown that is the context the
   * switcher is attached to. Replaces the session's earlier binding and any
   * other session's binding of the same context. The binding ends with
   * clear_resolver or with the session. Returns False for a null resolver,
   * an unknown session or a session without a context. The host keeps
   * context_object valid until clear_resolver has returned and a key being
   * processed for the session has finished.
   */
  Bool (*set_resolver)(RimeSessionId session_id,
                       RimeVarPageResolver resolver,
                       void* context_object);

  /*
   * Removes the session's binding and, when its session is still alive,
   * clears both properties. Returns False when the session has no binding
   * (never bound, or its ended session's binding was already dropped).
   */
  Bool (*clear_resolver)(RimeSessionId session_id);
} RimeVarPageApi;

/* Does nothing; calling it keeps EngineKit linked (see above). */
void rime_require_module_varpage(void);

#ifdef __cplusplus
}
#endif

#endif /* RIME_VARPAGE_API_H_ */
