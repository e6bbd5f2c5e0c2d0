// Registers the "varpage" engine module with librime when EngineKit loads.
#include <mutex>

#include <rime/common.h>
#include <rime/component.h>
#include <rime/registry.h>
#include <rime_api.h>
#include <rime_varpage_api.h>

#include "varpage_selector.h"
#include "varpage_table.h"

namespace {

// Replaces the stock selector, so it must run after librime's "default".
void rime_varpage_initialize() {
  LOG(INFO) << "registering component from module 'varpage'.";
  rime::Registry::instance().Register(
      "selector", new rime::Component<rime::VarPageSelector>);
}

void rime_varpage_finalize() {
  rime::varpage::Reset();
}

RimeCustomApi* rime_varpage_get_api() {
  static RimeVarPageApi api = [] {
    RimeVarPageApi record{};
    RIME_STRUCT_INIT(RimeVarPageApi, record);
    record.set_resolver = &rime::varpage::SetResolver;
    record.clear_resolver = &rime::varpage::ClearResolver;
    return record;
  }();
  return reinterpret_cast<RimeCustomApi*>(&api);
}

static_assert(sizeof(RimeVarPageApi) - sizeof(int) == 20);
static_assert(offsetof(RimeVarPageApi, set_resolver) == 8);
static_assert(offsetof(RimeVarPageApi, clear_resolver) == 16);

}  // namespace

extern "C" {
RIME_REGISTER_CUSTOM_MODULE(varpage) {
  module->get_api = &rime_varpage_get_api;
}
}
