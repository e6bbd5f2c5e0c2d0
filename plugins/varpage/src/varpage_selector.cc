#include "varpage_selector.h"

#include <mutex>

#include <rime/composition.h>
#include <rime/context.h>
#include <rime/engine.h>
#include <rime/key_event.h>
#include <rime/key_table.h>
#include <rime/schema.h>
#include <rime/switcher.h>

#include "varpage_paging.h"
#include "varpage_table.h"

namespace rime {
namespace {

constexpr int kIgnoredModifiers = kReleaseMask | kSuperMask | kAltMask;

}  // namespace

VarPageSelector::VarPageSelector(const Ticket& ticket) : Selector(ticket) {
  if (auto* switcher = dynamic_cast<Switcher*>(ticket.engine)) {
    is_switcher_ = true;
    Engine* attached = switcher->attached_engine();
    varpage::PublishSwitcherContext(switcher->context(),
                                    attached ? attached->context() : nullptr);
  }
  context_ = engine_ ? engine_->context() : nullptr;
  if (context_) {
    update_connection_ = context_->update_notifier().connect(
        [](Context* context) { varpage::OnContextChanged(context); });
    select_connection_ = context_->select_notifier().connect(
        [](Context* context) { varpage::OnContextChanged(context); });
  }
}

VarPageSelector::~VarPageSelector() {
  update_connection_.disconnect();
  select_connection_.disconnect();
  if (is_switcher_)
    varpage::UnpublishSwitcherContext(context_);
}

bool VarPageSelector::TurnPreviousPage(Context* context) const {
  return varpage::PreviousPage(engine_->schema(), context, !is_switcher_);
}

bool VarPageSelector::TurnNextPage(Context* context) const {
  return varpage::NextPage(engine_->schema(), context, !is_switcher_);
}

bool VarPageSelector::SelectSlot(Context* context, int slot) const {
  return varpage::SelectCandidateAt(engine_->schema(), context, slot,
                                    !is_switcher_);
}

ProcessResult VarPageSelector::ProcessKeyEvent(const KeyEvent& key_event) {
  if (key_event.modifier() & kIgnoredModifiers)
    return kNoop;
  std::lock_guard<std::recursive_mutex> guard(varpage::EngineGuard());
  Context* context = engine_->context();
  Composition& composition = context->composition();
  if (composition.empty() || !composition.back().menu ||
      composition.back().HasTag("raw"))
    return kNoop;

  int keymap_index = context->get_option("_vertical") ? Vertical : Horizontal;
  if (context->get_option("_linear") || context->get_option("_horizontal"))
    keymap_index += Linear;
  // Exact match in the one keymap of the current layout, no fallbacks.
  auto& keymap = get_keymap(keymap_index);
  auto binding = keymap.find(key_event);
  if (binding != keymap.end()) {
    const auto action = binding->second;
    bool consumed;
    if (action == &Selector::PreviousPage)
      consumed = TurnPreviousPage(context);
    else if (action == &Selector::NextPage)
      consumed = TurnNextPage(context);
    else
      consumed = (this->*action)(context);
    if (consumed)
      return kAccepted;
  }

  const int slot = SlotForKey(key_event);
  if (slot < 0)
    return kNoop;
  SelectSlot(context, slot);
  return kAccepted;
}

int VarPageSelector::SlotForKey(const KeyEvent& key_event) const {
  const int ch = key_event.keycode();
  const Schema* schema = engine_->schema();
  const string select_keys = schema ? schema->select_keys() : string();
  if (!select_keys.empty() && !key_event.ctrl() && ch >= 0x20 && ch <= 0x7e) {
    const size_t pos = select_keys.find(static_cast<char>(ch));
    return pos == string::npos ? -1 : static_cast<int>(pos);
  }
  if (ch >= XK_1 && ch <= XK_9)
    return ch - XK_1;
  if (ch == XK_0)
    return 9;
  if (ch >= XK_KP_1 && ch <= XK_KP_9)
    return ch - XK_KP_1;
  if (ch == XK_KP_0)
    return 9;
  return -1;
}

}  // namespace rime
