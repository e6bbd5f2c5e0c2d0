// Page turns and selection of the "varpage" selector, resolved through the
// host's resolver when the context is bound, else in pages of the schema's
// page size. All run on the engine's thread with the engine guard held.
#ifndef VEXO_PLUGINS_VARPAGE_PAGING_H_
#define VEXO_PLUGINS_VARPAGE_PAGING_H_

#include <cstddef>
#include <string>

namespace rime {

class Context;
class Schema;

namespace varpage {

// Writes a context property only when its value changes, so the host is not
// notified of unchanged values.
void WriteProperty(Context* context, const std::string& name,
                   const std::string& value);

// Each returns whether the key that asked for it is consumed.
bool NextPage(Schema* schema, Context* context, bool use_resolver);
bool PreviousPage(Schema* schema, Context* context, bool use_resolver);
bool SelectCandidateAt(Schema* schema, Context* context, int slot,
                       bool use_resolver);

// Connected to the context's update and select notifiers: keeps the
// properties of a bound context in step with its highlight.
void OnContextChanged(Context* context);

}  // namespace varpage
}  // namespace rime

#endif  // VEXO_PLUGINS_VARPAGE_PAGING_H_
