// A child process that does nothing until it is ended: an application
// whose exit a test controls.
#pragma once

#include <sys/types.h>

namespace vexo::test {

class IdleProcess {
 public:
  // Forks; the child only waits for signals.
  IdleProcess();
  // Ends the child unless end() already did.
  ~IdleProcess();
  IdleProcess(const IdleProcess&) = delete;
  IdleProcess& operator=(const IdleProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Kills the child and reaps it.
  void end();

 private:
  pid_t pid_ = -1;
};

}  // namespace vexo::test
