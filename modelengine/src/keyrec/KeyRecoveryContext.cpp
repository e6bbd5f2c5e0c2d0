// Creating and releasing key-recovery contexts.
#include "keyrec/KeyRecoveryContext.h"

#include <malloc.h>

#include <memory>
#include <new>

VexoKeyRecoveryContext::VexoKeyRecoveryContext() {
  using namespace vexo::keyrec;
  scratch.stateKeys.assign(kStateSlots, 0);
  scratch.stateHypothesis.assign(kStateSlots, -1);
  scratch.stateStamps.assign(kStateSlots, 0);
  scratch.pool.reserve(kHypothesisReserve);
}

VexoKeyRecoveryContext::~VexoKeyRecoveryContext() {
  vexo_lm_free(teacher);
  vexo::keyrec::unmapModelFile(&phoneticFile);
  vexo::keyrec::unmapModelFile(&charactersFile);
}

namespace vexo::keyrec {

VexoKeyRecoveryContext* loadContext(const char* phoneticPath, const char* charactersPath) {
  try {
    auto context = std::make_unique<VexoKeyRecoveryContext>();
    const bool loaded =
        mapModelFile(phoneticPath, &context->phoneticFile) &&
        loadPhoneticModel(context->phoneticFile, &context->phonetic, &context->fullSpellings,
                          &context->alternativeSpellings) &&
        mapModelFile(charactersPath, &context->charactersFile) &&
        loadCharacterModel(context->charactersFile, context->phonetic.phoneticCount, &context->characters);
    if (!loaded) return nullptr;
    buildSyllableTrie(context->fullSpellings, false, &context->fullTrie);
    buildSyllableTrie(context->alternativeSpellings, true, &context->alternativeTrie);
    return context.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace vexo::keyrec

extern "C" VexoKeyRecoveryContext* vexo_keyrec_create(const char* phonetic_path, const char* characters_path) {
  return vexo::keyrec::loadContext(phonetic_path, characters_path);
}

extern "C" void vexo_keyrec_destroy(VexoKeyRecoveryContext* context) { delete context; }

// glibc's stand-in for handing every zone's free pages back to the system.
extern "C" void vexo_release_memory(void) { ::malloc_trim(0); }
