// A session's context read from librime and freed on every path out.
#pragma once

#include "engine/RimeApiTable.h"

namespace vexo {

class RimeEngineContext {
 public:
  RimeEngineContext(const RimeApiTable& api, RimeSessionId session) : api_(api) {
    RIME_STRUCT_INIT(RimeContext, context_);
    valid_ = session != 0 && api_.base.get_context(session, &context_);
  }
  ~RimeEngineContext() {
    if (valid_) api_.base.free_context(&context_);
  }
  RimeEngineContext(const RimeEngineContext&) = delete;
  RimeEngineContext& operator=(const RimeEngineContext&) = delete;

  explicit operator bool() const { return valid_; }
  const RimeContext& operator*() const { return context_; }
  const RimeContext* operator->() const { return &context_; }

  // The menu's highlighted candidate, or nullptr when the index is outside it.
  const RimeCandidate* highlighted() const {
    const RimeMenu& menu = context_.menu;
    const int index = menu.highlighted_candidate_index;
    if (!menu.candidates || index < 0 || index >= menu.num_candidates) return nullptr;
    return &menu.candidates[index];
  }

 private:
  const RimeApiTable& api_;
  RimeContext context_{};
  bool valid_ = false;
};

}  // namespace vexo
