#include "kit/TestInterface.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/InterfaceLanguage.h"
#include "platform/Bundle.h"

namespace vexo::test {

EnglishInterface::EnglishInterface() {
  Bundle::setMain(
      Bundle::open(std::filesystem::path(VEXO_SOURCE_DIR) / "vexo_companion/resources"));
  InterfaceLanguage(InterfaceLanguage::english).apply();
}

EnglishInterface::~EnglishInterface() {
  InterfaceLanguage(InterfaceLanguage::system).apply();
  Bundle::setMain(nullptr);
}

int runUnprivileged(const std::function<int()>& body) {
  if (::geteuid() != 0) return body();
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vexo::test
