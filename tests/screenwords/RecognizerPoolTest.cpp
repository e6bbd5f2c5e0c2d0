// Recognizers kept between captures: reuse, the idle limit, expiry and the
// preload.
#include "screenwords/RecognizerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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
// long before its idle time ends, while one still in use stays its user's.
TEST(RecognizerPoolTest, ReleasingFreesEveryIdleRecognizerAtOnce) {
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
  EXPECT_EQ(pool.idleCount(), 1u);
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
