#include "engine/RimeApiTable.h"

namespace vexo {

RimeApiTable* systemRimeApiTable() {
  // RimeApi is the first member of the longer layout, so the pointer converts;
  // members past the library's data_size are only ever compared, not read.
  static RimeApiTable* const table = reinterpret_cast<RimeApiTable*>(rime_get_api());
  return table;
}

}  // namespace vexo
