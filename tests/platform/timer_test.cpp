#include "platform/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// These wait in real time, briefly: they check the real timer against the real queue.
namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Firings {
 public:
  std::function<void()> handler(SerialQueue& q, std::chrono::milliseconds busy = 0ms) {
    return [this, &q, busy] {
      onQueue_ = onQueue_ && q.isCurrent();
      if (busy > 0ms) std::this_thread::sleep_for(busy);
      std::lock_guard lock(m_);
      at_.push_back(Clock::now());
      cv_.notify_all();
    };
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return at_.size() >= n; });
  }
  std::vector<Clock::time_point> at() {
    std::lock_guard lock(m_);
    return at_;
  }
  bool allOnQueue() const { return onQueue_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> at_;
  bool onQueue_ = true;  // written on the queue only
};

TEST(RepeatingTimer, FiresOnItsQueueUntilItsHandleIsDropped) {
  Firings f;  // outlives the queue: a firing may still be running when the handle goes
  SerialQueue q("test.timer");
  auto handle = asioTimers()(q, 5ms, 5ms, f.handler(q));
  ASSERT_TRUE(f.waitFor(3));
  handle.reset();
  q.sync([] {});  // the stop reaches the queue
  const auto count = f.at().size();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.at().size(), count);
  EXPECT_TRUE(q.sync([&] { return f.allOnQueue(); }));
}

TEST(RepeatingTimer, DeadlinesFollowThePreviousDeadlineNotTheHandlersEnd) {
  Firings f;
  SerialQueue q("test.grid");
  const auto start = Clock::now();
  // Each run takes half the interval; deadlines counted from a run's end would slip by that
  // much every time (the eighth run at 345 ms instead of 240 ms).
  auto handle = asioTimers()(q, 30ms, 30ms, f.handler(q, 15ms));
  ASSERT_TRUE(f.waitFor(8));
  handle.reset();
  const auto eighth = f.at()[7] - start;
  EXPECT_GE(eighth, 240ms);
  EXPECT_LT(eighth, 300ms);
}

TEST(RepeatingTimer, FiringsDueWhileTheQueueIsBusyMergeIntoOneRun) {
  Firings f;
  SerialQueue q("test.merge");
  const auto start = Clock::now();
  auto handle = asioTimers()(q, 100ms, 100ms, f.handler(q));
  // Four deadlines (100..400 ms) fall due while the queue is busy.
  q.async([] { std::this_thread::sleep_for(450ms); });
  ASSERT_TRUE(f.waitFor(2));
  handle.reset();
  const auto at = f.at();
  EXPECT_GE(at[0] - start, 450ms);
  // One run for the four, then the next deadline on the grid (500 ms), not a burst.
  EXPECT_GE(at[1] - at[0], 20ms);
}

}  // namespace
}  // namespace tavrin::platform
