#include "screenwords/RecognizerPool.h"

#include <malloc.h>

#include <utility>
#include <vector>

#include "screenwords/ScreenScript.h"

namespace vexo {

RecognizerPool::RecognizerPool(Factory make, std::chrono::milliseconds idleLifetime)
    : make_(std::move(make)), idleLifetime_(idleLifetime), queue_("Glanceword.recognizers") {}

RecognizerPool::~RecognizerPool() = default;

std::unique_ptr<TextRecognizer> RecognizerPool::take() {
  {
    std::unique_lock lock(mutex_);
    preloaded_.wait(lock, [this] { return !idle_.empty() || preloading_ == 0; });
    if (!idle_.empty()) {
      std::unique_ptr<TextRecognizer> recognizer = std::move(idle_.back().recognizer);
      idle_.pop_back();
      return recognizer;
    }
  }
  return make_();
}

void RecognizerPool::put(std::unique_ptr<TextRecognizer> recognizer) {
  if (!recognizer) return;
  std::vector<std::unique_ptr<TextRecognizer>> freed;  // freed outside the lock
  {
    std::lock_guard lock(mutex_);
    idle_.push_back({std::move(recognizer), std::chrono::steady_clock::now() + idleLifetime_});
    while (idle_.size() > kMaxIdle) {
      freed.push_back(std::move(idle_.front().recognizer));
      idle_.pop_front();
    }
  }
  queue_.postAfter(idleLifetime_, [this] { expire(); });
  if (freed.empty()) return;
  freed.clear();
  ::malloc_trim(0);
}

void RecognizerPool::preload(std::function<void(TextRecognizer&)> use) {
  {
    std::lock_guard lock(mutex_);
    ++preloading_;
  }
  queue_.post([this, use = std::move(use)] {
    try {
      std::unique_ptr<TextRecognizer> recognizer = make_();
      use(*recognizer);
      put(std::move(recognizer));
    } catch (...) {
      // A recognizer that cannot load fails again, and is reported, when a
      // capture asks for it.
    }
    {
      std::lock_guard lock(mutex_);
      --preloading_;
    }
    preloaded_.notify_all();
  });
}

void RecognizerPool::releaseIdle() {
  queue_.post([this] { expire(true); });
}

void RecognizerPool::expire(bool all) {
  std::vector<std::unique_ptr<TextRecognizer>> freed;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    while (!idle_.empty() && (all || idle_.front().until <= now)) {
      freed.push_back(std::move(idle_.front().recognizer));
      idle_.pop_front();
    }
  }
  if (freed.empty()) return;
  freed.clear();
  // A recognizer is about 100 MB in many small blocks, which the allocator
  // would otherwise keep for the process.
  ::malloc_trim(0);
}

std::size_t RecognizerPool::idleCount() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::shared_ptr<RecognizerPool> RecognizerPool::shared() {
  // Each recognizer reads the script the user's Rime writes when it is made.
  static const auto pool =
      std::make_shared<RecognizerPool>([] { return makeTesseractRecognizer(ScreenScript::current()); });
  return pool;
}

}  // namespace vexo
