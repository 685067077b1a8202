#include "platform/timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "driven_clock.h"
#include "platform/asio_timer.h"

// The real timer against the real queue. Where a case is about when the timer fires, it runs
// on a clock that only the test moves, so that a loaded machine cannot shift what it sees.
namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;

using tavrin::testing::DrivenClock;
using tavrin::testing::LookEveryMillisecond;

TimerFactory drivenTimers() {
  return asioTimersOn<DrivenClock, LookEveryMillisecond>();
}

// What the handlers saw: the driven clock at the start of each run.
class Firings {
 public:
  // A run that takes `busy` moves the driven clock on by that much.
  std::function<void()> handler(SerialQueue& q, DrivenClock::duration busy = 0ms) {
    return [this, &q, busy] {
      onQueue_ = onQueue_ && q.isCurrent();
      const auto at = DrivenClock::now();
      DrivenClock::advance(busy);
      std::lock_guard lock(m_);
      at_.push_back(at);
      cv_.notify_all();
    };
  }
  // In real time: the limit is only how long a failing case waits.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return at_.size() >= n; });
  }
  std::vector<DrivenClock::time_point> at() {
    std::lock_guard lock(m_);
    return at_;
  }
  bool allOnQueue() const { return onQueue_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<DrivenClock::time_point> at_;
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
  const auto start = DrivenClock::now();
  // Each run takes half the interval; deadlines counted from a run's end would slip by that
  // much every time, and the clock set to the next deadline on the grid would not fire them.
  auto handle = drivenTimers()(q, 30ms, 30ms, f.handler(q, 15ms));
  for (std::size_t k = 1; k <= 8; ++k) {
    DrivenClock::advanceTo(start + static_cast<int>(k) * 30ms);
    ASSERT_TRUE(f.waitFor(k)) << "no run at " << k * 30 << " ms";
    q.sync([] {});  // the run is over and the next deadline armed
  }
  handle.reset();
  const auto at = f.at();
  ASSERT_EQ(at.size(), 8u);
  for (std::size_t k = 0; k < at.size(); ++k)
    EXPECT_EQ(at[k] - start, static_cast<int>(k + 1) * 30ms) << "run " << k + 1;
}

TEST(RepeatingTimer, FiringsDueWhileTheQueueIsBusyMergeIntoOneRun) {
  Firings f;
  SerialQueue q("test.merge");
  const auto start = DrivenClock::now();
  auto handle = drivenTimers()(q, 100ms, 100ms, f.handler(q));
  // Four deadlines (100..400 ms) fall due while the queue is busy.
  std::promise<void> release;
  q.inTurn([done = release.get_future().share()] { done.wait(); })();
  DrivenClock::advanceTo(start + 450ms);
  release.set_value();
  ASSERT_TRUE(f.waitFor(1));
  q.sync([] {});
  // One run for the four, then the next deadline on the grid (500 ms), not a burst: a second
  // run before the clock moves on would be one of the four.
  EXPECT_FALSE(f.waitFor(2, 100ms));
  DrivenClock::advanceTo(start + 500ms);
  ASSERT_TRUE(f.waitFor(2));
  q.sync([] {});
  handle.reset();
  q.sync([] {});
  const auto at = f.at();
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0] - start, 450ms);
  EXPECT_EQ(at[1] - start, 500ms);
}

// The controller's timer runs only while a tick is owed: the tick that finds nothing owed
// drops the timer from inside its own handler, and a later body of the queue starts another.
TEST(RepeatingTimer, DroppedFromItsOwnHandler_RunsNoMore) {
  Firings f;
  SerialQueue q("test.drop");
  const auto start = DrivenClock::now();
  Timer handle;
  auto count = f.handler(q);
  q.sync([&] {
    handle = drivenTimers()(q, 30ms, 30ms, [&] {
      count();
      if (f.at().size() == 2) handle.reset();
    });
  });
  for (std::size_t k = 1; k <= 2; ++k) {
    DrivenClock::advanceTo(start + static_cast<int>(k) * 30ms);
    ASSERT_TRUE(f.waitFor(k));
    q.sync([] {});
  }
  for (const auto at : {90ms, 120ms}) {
    DrivenClock::advanceTo(start + at);
    EXPECT_FALSE(f.waitFor(3, 100ms)) << "a run at " << at.count() << " ms";
  }
  EXPECT_FALSE(q.sync([&] { return handle.active(); }));
}

TEST(RepeatingTimer, StartedAgainFromItsQueue_CountsItsDeadlinesFromThatMoment) {
  Firings f;
  SerialQueue q("test.again");
  const auto start = DrivenClock::now();
  Timer handle = drivenTimers()(q, 30ms, 30ms, f.handler(q));
  DrivenClock::advanceTo(start + 30ms);
  ASSERT_TRUE(f.waitFor(1));
  q.sync([&] { handle.reset(); });
  // 20 ms off the first timer's grid: its deadlines (60, 90 ms) must not show.
  DrivenClock::advanceTo(start + 50ms);
  q.inTurn([&] { handle = drivenTimers()(q, 30ms, 30ms, f.handler(q)); })();
  q.sync([] {});
  for (const auto at : {60ms, 79ms}) {
    DrivenClock::advanceTo(start + at);
    EXPECT_FALSE(f.waitFor(2, 100ms)) << "a run at " << at.count() << " ms";
  }
  for (std::size_t k = 2; k <= 3; ++k) {
    DrivenClock::advanceTo(start + 50ms + static_cast<int>(k - 1) * 30ms);
    ASSERT_TRUE(f.waitFor(k));
    q.sync([] {});
  }
  q.sync([&] { handle.reset(); });
  const auto at = f.at();
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1] - start, 80ms);
  EXPECT_EQ(at[2] - start, 110ms);
}

}  // namespace
}  // namespace tavrin::platform
