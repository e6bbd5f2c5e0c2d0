// The proposal search's entry point.
#include <cstring>

#include "KeyRecoveryContext.h"

extern "C" int32_t vexo_keyrec_propose(VexoKeyRecoveryContext* context, const char* code, int32_t alternative_layout,
                                       VexoKeyRecoveryProposals* proposals) {
  (void)alternative_layout;
  if (context == nullptr || code == nullptr || proposals == nullptr) return 0;
  std::memset(proposals, 0, sizeof *proposals);
  return 0;
}
