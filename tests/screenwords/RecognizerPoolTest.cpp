// Recognizers kept between captures: reuse, the idle limit, expiry, the
// preload, releasing and the drain at the end of the program.
#include "screenwords/RecognizerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/RecognitionScript.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;

// Polls `done` (the pool works on its own thread); false after 10 s.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(RecognizerPoolTest, HandsOutTheRecognizersPutBackBeforeMakingNewOnes) {
  test::RecognitionScript script;
  RecognizerPool pool([&] { return script.make(); });
  auto first = pool.take();
  auto second = pool.take();
  EXPECT_EQ(script.made(), 2);
  TextRecognizer* returned = second.get();
  pool.put(std::move(second));
  pool.put(nullptr);
  EXPECT_EQ(pool.idleCount(), 1u);
  EXPECT_EQ(pool.take().get(), returned);
  EXPECT_EQ(script.made(), 2);
}

TEST(RecognizerPoolTest, KeepsAtMostTheIdleLimit) {
  test::RecognitionScript script;
  RecognizerPool pool([&] { return script.make(); });
  std::vector<std::unique_ptr<TextRecognizer>> taken;
  for (std::size_t i = 0; i < RecognizerPool::kMaxIdle + 2; ++i) taken.push_back(pool.take());
  for (auto& recognizer : taken) pool.put(std::move(recognizer));
  EXPECT_EQ(pool.idleCount(), RecognizerPool::kMaxIdle);
  EXPECT_EQ(script.alive(), static_cast<int>(RecognizerPool::kMaxIdle));
}

// A feature switched off keeps none: every idle recognizer goes at once,
// long before its idle time ends, and one still in use (the capture that
// was running) goes when it comes back; one taken afterwards is kept as
// ever.
TEST(RecognizerPoolTest, ReleasingFreesTheIdleRecognizersAtOnceAndThoseInUseWhenTheyComeBack) {
  test::RecognitionScript script;
  RecognizerPool pool([&] { return script.make(); });
  auto inUse = pool.take();
  pool.put(pool.take());
  pool.put(pool.take());
  pool.preload([](TextRecognizer&) {});
  ASSERT_TRUE(eventually([&] { return pool.idleCount() == 2; }));
  EXPECT_EQ(script.alive(), 3);
  pool.releaseIdle();
  EXPECT_TRUE(eventually([&] { return script.alive() == 1; }));
  EXPECT_EQ(pool.idleCount(), 0u);
  pool.put(std::move(inUse));
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_EQ(script.alive(), 0);
  pool.put(pool.take());
  EXPECT_EQ(pool.idleCount(), 1u);
}

// A gate the factory waits at, so that a test can drain the pool while a
// recognizer is being made.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
  }
  bool reached() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [this] { return waiting > 0; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};

// The application's pool outlives main(): draining it when the program
// ends must leave no recognizer being made, in use or kept (the
// recognition library's own data goes then), wherever one was at that
// moment.
TEST(RecognizerPoolTest, ADrainWaitsForTheRecognizersOutAndLeavesNone) {
  enum class Where { beingPreloaded, beingMadeForATaker, takenAndComingBack, idle };
  struct Case {
    const char* name;
    Where where;
  };
  const Case cases[] = {
      {"a preload making one", Where::beingPreloaded},
      {"a taker making one", Where::beingMadeForATaker},
      {"one taken, put back during the drain", Where::takenAndComingBack},
      {"one idle", Where::idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RecognitionScript script;
    Gate gate;
    const bool gated = c.where == Where::beingPreloaded || c.where == Where::beingMadeForATaker;
    RecognizerPool pool([&] {
      if (gated) gate.pass();
      return script.make();
    });
    std::unique_ptr<TextRecognizer> taken;
    std::future<std::unique_ptr<TextRecognizer>> taking;
    switch (c.where) {
      case Where::beingPreloaded:
        pool.preload([](TextRecognizer&) {});
        ASSERT_TRUE(gate.reached());
        break;
      case Where::beingMadeForATaker:
        taking = std::async(std::launch::async, [&] { return pool.take(); });
        ASSERT_TRUE(gate.reached());
        break;
      case Where::takenAndComingBack:
        taken = pool.take();
        break;
      case Where::idle:
        pool.put(pool.take());
        break;
    }
    auto draining = std::async(std::launch::async, [&] { pool.drain(); });
    if (gated) {
      // Not before the recognizer under way is made.
      EXPECT_EQ(draining.wait_for(50ms), std::future_status::timeout);
      gate.release();
    }
    if (c.where == Where::beingMadeForATaker) {
      ASSERT_EQ(taking.wait_for(20s), std::future_status::ready);
      taken = taking.get();
      ASSERT_NE(taken, nullptr);
    }
    if (taken) {
      EXPECT_EQ(draining.wait_for(50ms), std::future_status::timeout) << "did not wait for the one taken";
      pool.put(std::move(taken));
    }
    ASSERT_EQ(draining.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(script.alive(), 0);
    EXPECT_EQ(pool.idleCount(), 0u);
    // The pool serves again afterwards.
    const int made = script.made();
    pool.put(pool.take());
    EXPECT_EQ(script.made(), made + 1);
    EXPECT_EQ(pool.idleCount(), 1u);
  }
}

TEST(RecognizerPoolTest, FreesRecognizersLeftIdle) {
  test::RecognitionScript script;
  RecognizerPool pool([&] { return script.make(); }, 30ms);
  pool.put(pool.take());
  EXPECT_TRUE(eventually([&] { return script.alive() == 0; }));
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST(RecognizerPoolTest, APreloadLeavesAUsedRecognizerIdleAndAFailedOneNothing) {
  test::RecognitionScript script;
  RecognizerPool pool([&] { return script.make(); });
  std::atomic<int> uses{0};
  pool.preload([&](TextRecognizer& recognizer) {
    recognizer.recognize(GreyImage(4, 4), TextLayout::screen, {});
    ++uses;
  });
  EXPECT_TRUE(eventually([&] { return pool.idleCount() == 1; }));
  EXPECT_EQ(uses, 1);
  EXPECT_EQ(script.recognitions(), 1);

  RecognizerPool failing([]() -> std::unique_ptr<TextRecognizer> { throw std::runtime_error("no data"); });
  std::atomic<bool> ran{false};
  failing.preload([&](TextRecognizer&) { ran = true; });
  failing.preload([](TextRecognizer&) {});
  EXPECT_THROW(failing.take(), std::runtime_error);
  EXPECT_FALSE(ran);
  EXPECT_EQ(failing.idleCount(), 0u);
}

// The first capture often starts while the warm-up still loads: it gets
// that recognizer rather than a second one.
TEST(RecognizerPoolTest, ATakeDuringAPreloadGetsThePreloadedRecognizer) {
  test::RecognitionScript script;
  RecognizerPool pool([&] { return script.make(); });
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> loading{false};
  pool.preload([&](TextRecognizer&) {
    loading = true;
    released.wait();
  });
  ASSERT_TRUE(eventually([&] { return loading.load(); }));
  std::future<std::unique_ptr<TextRecognizer>> taken = std::async(std::launch::async, [&] { return pool.take(); });
  // Still loading: nothing to hand out yet.
  EXPECT_EQ(taken.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  EXPECT_NE(taken.get(), nullptr);
  EXPECT_EQ(script.made(), 1);
}

}  // namespace
}  // namespace vexo
