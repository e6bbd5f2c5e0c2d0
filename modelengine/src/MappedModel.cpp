// The one scratch allocation of a loaded model.
#include "MappedModel.h"

namespace vexo::modelfile {

float* allocateScratch(std::initializer_list<ScratchArea> areas, size_t* totalFloats) {
  size_t total = 0;
  for (const ScratchArea& area : areas) total += area.floats;
  auto* buffers = static_cast<float*>(std::calloc(total, sizeof(float)));
  if (buffers == nullptr) return nullptr;
  float* next = buffers;
  for (const ScratchArea& area : areas) {
    *area.start = next;
    next += area.floats;
  }
  *totalFloats = total;
  return buffers;
}

}  // namespace vexo::modelfile
