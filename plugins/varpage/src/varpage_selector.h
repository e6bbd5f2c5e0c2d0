// The "varpage" module's replacement for librime's stock "selector": the
// same key bindings, with page turns and select keys resolved through the
// session's resolver (see rime_varpage_api.h).
#ifndef VEXO_PLUGINS_VARPAGE_SELECTOR_H_
#define VEXO_PLUGINS_VARPAGE_SELECTOR_H_

#include <rime/common.h>
#include <rime/gear/selector.h>

namespace rime {

class VarPageSelector : public Selector {
 public:
  // Loads the stock bindings and the schema's selector settings. Created for
  // a schema switcher, it pages in fixed pages and publishes which context
  // the switcher stands for.
  explicit VarPageSelector(const Ticket& ticket);
  ~VarPageSelector() override;

  ProcessResult ProcessKeyEvent(const KeyEvent& key_event) override;

  bool TurnPreviousPage(Context* context) const;
  bool TurnNextPage(Context* context) const;
  bool SelectSlot(Context* context, int slot) const;

 private:
  // The slot a key selects, or -1 when it selects none.
  int SlotForKey(const KeyEvent& key_event) const;

  connection update_connection_;
  connection select_connection_;
  Context* context_ = nullptr;
  bool is_switcher_ = false;
};

}  // namespace rime

#endif  // VEXO_PLUGINS_VARPAGE_SELECTOR_H_
