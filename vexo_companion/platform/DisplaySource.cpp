#include "platform/DisplaySource.h"

#include "support/ProcessShared.h"

namespace vexo {
namespace {

auto& sharedSource() {
  static ProcessShared<DisplaySource, std::shared_ptr<DisplaySource> (*)()> instance(makeX11DisplaySource);
  return instance;
}

}  // namespace

std::shared_ptr<DisplaySource> DisplaySource::shared() { return sharedSource().get(); }

void DisplaySource::setShared(std::shared_ptr<DisplaySource> source) { sharedSource().set(std::move(source)); }

}  // namespace vexo
