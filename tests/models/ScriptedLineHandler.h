// A line handler for tests: records every line it is given and answers by
// a script, now or when the test says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "models/ModelsLineHandler.h"

namespace vexo::test {

class ScriptedLineHandler : public ModelsLineHandler {
 public:
  // Returns the reply to give at once, or nullopt to hold the request until
  // answer(). Runs on the server's queue. The default echoes "re:" + line.
  using Script = std::function<std::optional<std::string>(const std::string& line)>;

  struct Held {
    std::string line;
    std::stop_token clientGone;
    Reply reply;
  };

  explicit ScriptedLineHandler(Script script = nullptr) : script_(std::move(script)) {}

  void handle(std::string line, std::stop_token clientGone, Reply reply) override {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      tokens_.push_back(clientGone);
    }
    changed_.notify_all();
    std::optional<std::string> now =
        script_ ? script_(line) : std::optional<std::string>("re:" + line);
    if (now) return reply(*now);
    {
      std::lock_guard lock(mutex_);
      held_.push_back({line, clientGone, reply});
    }
    changed_.notify_all();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // The clientGone token of every line, in order: tokens of one connection
  // compare equal.
  std::vector<std::stop_token> tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

  // Waits (bounded) until at least `count` lines arrived (recorded before
  // the script runs).
  bool waitForLines(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
  }

  // The oldest request still held, waiting (bounded) for one; empty when
  // none comes.
  std::optional<Held> takeHeld(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !held_.empty(); })) return std::nullopt;
    Held first = std::move(held_.front());
    held_.erase(held_.begin());
    return first;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::stop_token> tokens_;
  std::vector<Held> held_;
};

}  // namespace vexo::test
