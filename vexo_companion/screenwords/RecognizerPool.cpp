#include "screenwords/RecognizerPool.h"

#include <malloc.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/Cancelled.h"
#include "screenwords/ScreenScript.h"

namespace vexo {

RecognizerPool::RecognizerPool(Factory make, std::chrono::milliseconds idleLifetime)
    : make_(std::move(make)), idleLifetime_(idleLifetime), queue_("Glanceword.recognizers") {}

// Nobody can have one out any more: the takers hold the pool.
RecognizerPool::~RecognizerPool() { drain(std::chrono::milliseconds(0)); }

std::unique_ptr<TextRecognizer> RecognizerPool::take() {
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !idle_.empty() || preloading_ == 0; });
    if (draining_) throw Cancelled();
    // Counted as out from now on, so that a release meanwhile covers it.
    ++lent_;
    if (!idle_.empty()) {
      std::unique_ptr<TextRecognizer> recognizer = std::move(idle_.back().recognizer);
      idle_.pop_back();
      return recognizer;
    }
  }
  try {
    return make();
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      --lent_;
      freeOnReturn_ = std::min(freeOnReturn_, lent_);
    }
    changed_.notify_all();
    throw;
  }
}

std::unique_ptr<TextRecognizer> RecognizerPool::make() {
  {
    std::lock_guard lock(mutex_);
    if (draining_) throw Cancelled();
    ++making_;
  }
  struct Done {
    RecognizerPool& pool;
    ~Done() {
      {
        std::lock_guard lock(pool.mutex_);
        --pool.making_;
      }
      pool.changed_.notify_all();
    }
  } done{*this};
  return make_();
}

void RecognizerPool::put(std::unique_ptr<TextRecognizer> recognizer) {
  if (recognizer) keep(std::move(recognizer), true);
}

void RecognizerPool::keep(std::unique_ptr<TextRecognizer> recognizer, bool lent) {
  std::vector<std::unique_ptr<TextRecognizer>> freed;  // freed outside the lock
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    if (lent && freeOnReturn_ > 0) {
      --freeOnReturn_;  // released while it was out: not kept
      freed.push_back(std::move(recognizer));
    } else if (draining_) {
      freed.push_back(std::move(recognizer));
    } else {
      // Kept in the same turn that saw no drain, so that a drain which
      // begins now finds it idle.
      kept = true;
      idle_.push_back({std::move(recognizer), std::chrono::steady_clock::now() + idleLifetime_});
      while (idle_.size() > kMaxIdle) {
        freed.push_back(std::move(idle_.front().recognizer));
        idle_.pop_front();
      }
    }
  }
  if (kept) queue_.postAfter(idleLifetime_, [this] { expire(); });
  if (!freed.empty()) {
    freed.clear();
    ::malloc_trim(0);
  }
  if (!lent) return;
  // Back only once nothing of it is left to free: a drain waiting for it
  // may end the program as soon as it hears.
  {
    std::lock_guard lock(mutex_);
    if (lent_ > 0) --lent_;
  }
  changed_.notify_all();
}

void RecognizerPool::preload(std::function<void(TextRecognizer&)> use) {
  {
    std::lock_guard lock(mutex_);
    ++preloading_;
  }
  queue_.post([this, use = std::move(use)] {
    try {
      std::unique_ptr<TextRecognizer> recognizer = make();
      use(*recognizer);
      keep(std::move(recognizer), false);
    } catch (...) {
      // A recognizer that cannot load fails again, and is reported, when a
      // capture asks for it.
    }
    {
      std::lock_guard lock(mutex_);
      --preloading_;
    }
    changed_.notify_all();
  });
}

void RecognizerPool::releaseIdle() {
  {
    std::lock_guard lock(mutex_);
    freeOnReturn_ = lent_;
  }
  queue_.post([this] { expire(true); });
}

void RecognizerPool::drain(std::chrono::milliseconds lentWait) {
  {
    std::unique_lock lock(mutex_);
    if (draining_) return;
    draining_ = true;
    // Those being made cannot be interrupted; those taken come back once
    // their takers, stopped by now, let go of them.
    changed_.wait(lock, [this] { return making_ == 0; });
    changed_.wait_for(lock, lentWait, [this] { return lent_ == 0; });
  }
  // A preload not begun finds the pool draining; after this no task of the
  // pool's thread makes or frees anything.
  queue_.sync([this] { expire(true); });
  std::lock_guard lock(mutex_);
  draining_ = false;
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
  // Never destroyed; see the declaration. Each recognizer reads the script
  // the user's Rime writes when it is made.
  static const auto* pool = new std::shared_ptr<RecognizerPool>(
      std::make_shared<RecognizerPool>([] { return makeTesseractRecognizer(ScreenScript::current()); }));
  return *pool;
}

}  // namespace vexo
