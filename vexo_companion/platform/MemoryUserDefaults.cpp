#include "platform/StoredUserDefaults.h"

namespace vexo {
namespace {

class MemoryUserDefaults final : public StoredUserDefaults {
 protected:
  void save(const Values&) override {}
};

}  // namespace

std::shared_ptr<UserDefaults> makeMemoryUserDefaults() {
  return std::make_shared<MemoryUserDefaults>();
}

}  // namespace vexo
