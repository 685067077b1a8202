#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os/power.h"

namespace tavrin::platform {

// What the handlers saw, in order, on the notifications' thread; the tokens it was told to
// keep, for the test to answer.
class Recorder {
 public:
  explicit Recorder(bool keepTokens) : keep_(keepTokens) {}

  PowerHandlers handlers() {
    return {[this](SleepAck ack) {
              std::lock_guard lock(m_);
              if (keep_) tokens_.push_back(std::make_shared<SleepAck>(std::move(ack)));
              events_.emplace_back("willSleep");
              changed_.notify_all();
            },
            [this] { note("hasWoken"); }};
  }
  // The events once there are `n` of them, or those there are after 5 s.
  std::vector<std::string> events(std::size_t n) {
    std::unique_lock lock(m_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return events_.size() >= n; });
    return events_;
  }
  std::shared_ptr<SleepAck> token(std::size_t i) {
    std::lock_guard lock(m_);
    return i < tokens_.size() ? tokens_[i] : nullptr;
  }

 private:
  void note(const char* what) {
    std::lock_guard lock(m_);
    events_.emplace_back(what);
    changed_.notify_all();
  }
  bool keep_;
  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<SleepAck>> tokens_;
};

}  // namespace tavrin::platform
