// Loaded text recognizers kept between captures. Loading Tesseract's
// Chinese and English data takes about half a second of a core, and a
// capture session starts whenever the user begins to compose.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/TextRecognizer.h"
#include "support/SerialQueue.h"

namespace vexo {

// Thread-safe. A recognizer is used by whoever took it, one thread at a
// time, until it is put back. Idle recognizers (about 100 MB each) are
// freed after a while on the pool's own thread.
class RecognizerPool {
 public:
  using Factory = std::function<std::unique_ptr<TextRecognizer>()>;

  // More idle ones than this are freed at once, the longest idle first:
  // one per display being read, for the common one or two. A session that
  // starts before the last one's recognizer is back makes another, and
  // more would stay idle for their whole lifetime.
  static constexpr std::size_t kMaxIdle = 2;
  static constexpr std::chrono::milliseconds kIdleLifetime{std::chrono::minutes(2)};

  explicit RecognizerPool(Factory make, std::chrono::milliseconds idleLifetime = kIdleLifetime);
  // Frees the idle recognizers; a preload in progress finishes first.
  ~RecognizerPool();
  RecognizerPool(const RecognizerPool&) = delete;
  RecognizerPool& operator=(const RecognizerPool&) = delete;

  // The most recently returned idle recognizer, else the one a preload
  // under way makes (waiting for it: loading a second one would double
  // the memory for nothing), else a new one from the factory (whose
  // exceptions pass through, on the calling thread).
  std::unique_ptr<TextRecognizer> take();

  // Keeps `recognizer` for a later take(), for at most the idle lifetime.
  // A null one is ignored.
  void put(std::unique_ptr<TextRecognizer> recognizer);

  // Makes a recognizer on the pool's thread, runs `use` on it and keeps it
  // idle; a failure of either is ignored. Returns at once.
  void preload(std::function<void(TextRecognizer&)> use);

  // Frees every idle recognizer now, on the pool's thread, and hands the
  // freed memory back to the system (a feature switched off keeps none).
  // Recognizers put back later are freed when their idle time ends, as
  // ever. Returns at once.
  void releaseIdle();

  std::size_t idleCount() const;

  // The application's pool of Tesseract recognizers.
  static std::shared_ptr<RecognizerPool> shared();

 private:
  struct Idle {
    std::unique_ptr<TextRecognizer> recognizer;
    std::chrono::steady_clock::time_point until;
  };
  // Frees the recognizers whose idle time is over (all of them with
  // `all`), then the memory they held.
  void expire(bool all = false);

  Factory make_;
  std::chrono::milliseconds idleLifetime_;
  mutable std::mutex mutex_;
  std::deque<Idle> idle_;       // guarded by mutex_; oldest first
  std::size_t preloading_ = 0;  // guarded by mutex_: preloads not yet ended
  std::condition_variable preloaded_;
  SerialQueue queue_;      // last: its tasks use the members above
};

}  // namespace vexo
