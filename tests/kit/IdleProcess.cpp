#include "kit/IdleProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace vexo::test {

IdleProcess::IdleProcess() {
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls in the child of a possibly threaded
    // parent.
    for (;;) ::pause();
  }
}

IdleProcess::~IdleProcess() { end(); }

void IdleProcess::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace vexo::test
