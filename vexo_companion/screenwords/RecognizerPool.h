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
// time, until it is put back (every one taken is put back). Idle
// recognizers (about 100 MB each) are freed after a while on the pool's own
// thread.
//
// Lifetime: a recognizer must not be made, used or freed while the program
// ends (the recognition library's own data goes then), so a pool that
// outlives main() -- the application's -- is drained before main()
// returns, once its takers have been stopped.
class RecognizerPool {
 public:
  using Factory = std::function<std::unique_ptr<TextRecognizer>()>;

  // More idle ones than this are freed at once, the longest idle first:
  // one per display being read, for the common one or two. A session that
  // starts before the last one's recognizer is back makes another, and
  // more would stay idle for their whole lifetime.
  static constexpr std::size_t kMaxIdle = 2;
  static constexpr std::chrono::milliseconds kIdleLifetime{std::chrono::minutes(2)};
  // How long drain() waits for the recognizers taken to come back.
  static constexpr std::chrono::milliseconds kDrainWait{std::chrono::seconds(5)};

  explicit RecognizerPool(Factory make, std::chrono::milliseconds idleLifetime = kIdleLifetime);
  // Waits for a recognizer being made, then frees the idle ones.
  ~RecognizerPool();
  RecognizerPool(const RecognizerPool&) = delete;
  RecognizerPool& operator=(const RecognizerPool&) = delete;

  // The most recently returned idle recognizer, else the one a preload
  // under way makes (waiting for it: loading a second one would double
  // the memory for nothing), else a new one from the factory (whose
  // exceptions pass through, on the calling thread). Throws Cancelled
  // during a drain().
  std::unique_ptr<TextRecognizer> take();

  // Gives back a recognizer take() gave and keeps it for a later take(),
  // for at most the idle lifetime; frees it at once instead when it was
  // out during a releaseIdle() or comes back during a drain(). A null one
  // is ignored.
  void put(std::unique_ptr<TextRecognizer> recognizer);

  // Makes a recognizer on the pool's thread, runs `use` on it and keeps it
  // idle; a failure of either is ignored. Returns at once.
  void preload(std::function<void(TextRecognizer&)> use);

  // Frees every idle recognizer now, on the pool's thread, and hands the
  // freed memory back to the system, and as many recognizers as are taken
  // now when they come back (a feature switched off while its capture
  // still holds one keeps none). Returns at once.
  void releaseIdle();

  // For the end of the program, once every taker has been stopped: waits
  // for the recognizers being made (on the pool's thread or a taker's) and,
  // for at most `lentWait`, for those taken to come back, then frees the
  // idle ones; meanwhile none is made (take() throws Cancelled, a preload
  // is dropped) and those put back are freed. Afterwards the pool serves
  // as before (a program may start its services again). Not on the pool's
  // thread.
  void drain(std::chrono::milliseconds lentWait = kDrainWait);

  std::size_t idleCount() const;

  // The application's pool of Tesseract recognizers. Never destroyed: the
  // application drains it in its stop sequence (a static destructor would
  // free recognizers after the recognition library's own data, while a
  // capture may still be making one).
  static std::shared_ptr<RecognizerPool> shared();

 private:
  struct Idle {
    std::unique_ptr<TextRecognizer> recognizer;
    std::chrono::steady_clock::time_point until;
  };
  // Frees the recognizers whose idle time is over (all of them with
  // `all`), then the memory they held.
  void expire(bool all = false);
  // Keeps `recognizer` idle, or frees it during a drain or, when it was
  // `lent` by take(), if a release came while it was out; a lent one is
  // counted back once it is kept or freed.
  void keep(std::unique_ptr<TextRecognizer> recognizer, bool lent);
  // make_(), counted in making_; throws Cancelled during a drain.
  std::unique_ptr<TextRecognizer> make();

  Factory make_;
  std::chrono::milliseconds idleLifetime_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // making_, lent_ or preloading_ went down
  std::deque<Idle> idle_;           // guarded by mutex_; oldest first
  std::size_t making_ = 0;          // mutex_; factory calls under way
  std::size_t lent_ = 0;            // mutex_; taken (or being made for a taker), not put back
  std::size_t freeOnReturn_ = 0;    // mutex_; of lent_, to be freed when put back
  std::size_t preloading_ = 0;      // mutex_; preloads not yet ended
  bool draining_ = false;           // mutex_
  SerialQueue queue_;               // last: its tasks use the members above
};

}  // namespace vexo
