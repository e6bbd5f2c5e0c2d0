// Workers that go on posting to the main queue while a test takes it down:
// through a reference to MainQueue::shared() kept from before, through a
// fresh look-up and through sharedOrNull(), tasks and delayed tasks alike.
// Each task notes whether it was posted after markGone().
#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace vexo::test {

class PostingWorkers {
 public:
  // Starts `count` workers; a main queue must be installed.
  explicit PostingWorkers(int count);
  // Stops and joins the workers.
  ~PostingWorkers();
  PostingWorkers(const PostingWorkers&) = delete;
  PostingWorkers& operator=(const PostingWorkers&) = delete;

  // Rounds of posts so far (each posts three tasks).
  int posted() const { return posted_; }
  // Returns once the workers posted `rounds` more rounds.
  void waitForMore(int rounds) const;
  // Every task posted from now on was posted after the queue went.
  void markGone() { gone_ = true; }
  // How many of those ran.
  int ranAfterGone() const { return ranAfterGone_; }
  void stop();

 private:
  std::atomic<bool> gone_{false}, done_{false};
  std::atomic<int> posted_{0}, ranAfterGone_{0};
  std::vector<std::thread> workers_;
};

}  // namespace vexo::test
