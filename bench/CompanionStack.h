// The real stack the whole application runs in, for the benchmarks that
// measure what the running companion costs: a private session bus with the
// real Fcitx5 and its Rime addon (double_pinyin_flypy deployed, an input
// context of its own focused), a private Xvfb showing English and Chinese
// text, a temporary home, the application's resources as the build stages
// them, and the Application object the whole-application tests build, with
// all four features switched on in its stored settings.
#pragma once

#include <QApplication>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/SerialQueue.h"
#include "support/TimerId.h"

namespace vexo {
class Application;
namespace test {
class Fcitx5Session;
class XImageWindows;
class XvfbServer;
}  // namespace test
}  // namespace vexo

namespace vexo::bench {

// Why the stack cannot run here (Fcitx5, its Rime addon or Xvfb missing),
// or empty.
std::string companionStackUnavailable();

// The lateness of a timer on the main queue that asks to run every 10 ms:
// how long the main thread, busy with something else, kept it waiting. On
// a loaded machine part of that is the kernel's: the time the main thread
// was ready but waited for a processor (its schedstat run delay), which
// longest() leaves out and longestLateness() keeps.
class StallProbe {
 public:
  // Starts at once, on the main thread (the main queue must be installed).
  StallProbe();
  ~StallProbe();
  StallProbe(const StallProbe&) = delete;
  StallProbe& operator=(const StallProbe&) = delete;

  // Since construction or the last reset: the longest wait the main
  // thread's own work caused, and the longest wait as measured.
  std::chrono::microseconds longest() const { return longest_; }
  std::chrono::microseconds longestLateness() const { return longestLateness_; }
  void reset() {
    longest_ = {};
    longestLateness_ = {};
  }

 private:
  void arm();

  std::chrono::steady_clock::time_point due_;
  std::chrono::nanoseconds runDelay_{0};
  std::chrono::microseconds longest_{0};
  std::chrono::microseconds longestLateness_{0};
  TimerId timer_ = 0;
};

// Main thread only, one per process (the application's controllers are
// process-wide). Fcitx5 is driven from a thread of its own, so that typing
// never holds up the main thread whose stalls are measured.
class CompanionStack {
 public:
  // Sets everything up but the application: Fcitx5 (with the schema
  // deployed), Xvfb with the text, the home, the stored switches, the
  // QApplication. Throws std::runtime_error when a part does not come up.
  CompanionStack();
  ~CompanionStack();
  CompanionStack(const CompanionStack&) = delete;
  CompanionStack& operator=(const CompanionStack&) = delete;

  // Creates the Application, which installs the main queue.
  void createApplication();
  // createApplication(), then the application's start sequence.
  void startApplication();
  Application& application() { return *application_; }

  // Runs Qt's loop for `duration`.
  static void spin(std::chrono::milliseconds duration);
  // Runs Qt's loop until `done` holds; false when `limit` passes first.
  static bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Asks Fcitx5 to redeploy (taking up what the features installed) and
  // waits, off the main thread, until Rime takes keys again.
  void redeploy();
  // Types `keys` into Fcitx5's input context on Fcitx5's thread; returns
  // at once.
  void type(std::string keys);
  // Waits until everything handed to Fcitx5's thread has run.
  void waitForTyping();

  // Switches the four features off through their controllers.
  void switchEverythingOff();

  // The words file screen words write.
  std::filesystem::path wordsFile() const;
  // What screen words say of themselves (on or off, their error, the gate a
  // composition waits on), for a failure message.
  std::string screenWordsState() const;

  // This process's resident memory, in MiB, and its processor time, in
  // seconds (every thread).
  static double residentMegabytes();
  static double processorSeconds();

 private:
  // Fcitx5's thread: the session is made and used there only.
  std::unique_ptr<SerialQueue> fcitx5Thread_;
  std::unique_ptr<test::Fcitx5Session> session_;
  std::unique_ptr<test::XvfbServer> display_;
  std::unique_ptr<test::XImageWindows> screen_;
  std::optional<QApplication> qt_;
  std::unique_ptr<Application> application_;
  int argc_ = 1;
  char name_[16] = "vexo-companion";
  char* argv_[2] = {name_, nullptr};
};

}  // namespace vexo::bench
