#include "library/SelectionFileName.h"

#include <algorithm>

namespace vexo {

bool isSelectionFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tsv";
  if (!name.starts_with(kSelectionFilePrefix)) return false;
  name.remove_prefix(kSelectionFilePrefix.size());
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

}  // namespace vexo
