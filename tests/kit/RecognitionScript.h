// A text recognizer that reads what the test says an image holds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/TextRecognizer.h"

namespace vexo::test {

// The lines of an image are those given for its first pixel's value (a
// "scene"; none for an unknown one), or for lines with white around them
// the first pixel that is not white. All recognizers of one script share
// it. Thread-safe.
class RecognitionScript {
 public:
  void setScene(std::uint8_t scene, std::vector<RecognizedLine> lines);
  // The next recognition throws `error`.
  void failNext(std::exception_ptr error);
  // While held, recognitions wait until their stop is requested and then
  // return nullopt.
  void holdUntilStopped();
  int recognitions();
  // How many recognizers were made from the script, and how many of them
  // exist now.
  int made();
  int alive();

  // A recognizer that follows this script (which must outlive it).
  std::unique_ptr<TextRecognizer> make();

 private:
  class Recognizer;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint8_t, std::vector<RecognizedLine>> scenes_;  // guarded by mutex_
  std::exception_ptr failure_;                                  // mutex_
  bool holding_ = false;                                        // mutex_
  int recognitions_ = 0;                                        // mutex_
  int made_ = 0;                                                // mutex_
  int alive_ = 0;                                               // mutex_
};

}  // namespace vexo::test
