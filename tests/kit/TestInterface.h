// Test fixtures for code that words messages or needs file permissions.
#pragma once

#include <functional>

namespace vexo::test {

// For its life, the source tree's resources are the main bundle and the
// interface language is English, so tests can compare messages as text.
// Afterwards the main bundle and the system language come back.
class EnglishInterface {
 public:
  EnglishInterface();
  ~EnglishInterface();
  EnglishInterface(const EnglishInterface&) = delete;
  EnglishInterface& operator=(const EnglishInterface&) = delete;
};

// Runs `body` without root's power to ignore file modes and returns its exit
// code: directly for an ordinary user, for root in a forked child that has
// become "nobody" (the folders it uses must be searchable by others). -1
// when the child could not run.
int runUnprivileged(const std::function<int()>& body);

}  // namespace vexo::test
