#include "app/before_sleep.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;

// What happened, in order, from whichever thread it happened on.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> seen;

  void add(std::string what) {
    {
      std::lock_guard lock(m);
      seen.push_back(std::move(what));
    }
    cv.notify_all();
  }
  bool waitFor(const std::string& what, std::size_t times = 1) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] {
      return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), what)) >= times;
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return seen;
  }
  platform::Log log() {
    return [this](std::string_view line) { add(std::string(line)); };
  }
  platform::SleepAck ack(const std::string& name = "ack") {
    return platform::SleepAck([this, name] { add(name); });
  }
};

// Deadlines that come only when the test says so, on the queue they were made for.
class DrivenDeadlines {
 public:
  platform::TimerFactory factory() {
    return [this](platform::SerialQueue& queue, std::chrono::nanoseconds first,
                  std::chrono::nanoseconds, std::function<void()> handler) {
      auto alive = std::make_shared<int>(0);
      std::lock_guard lock(m_);
      made_.push_back({&queue, first, std::move(handler), alive});
      return platform::Timer(alive);
    };
  }
  // The deadline of the n-th "will sleep", if its timer is still held; true when it fired.
  bool fire(std::size_t n) {
    Made made;
    {
      std::lock_guard lock(m_);
      if (n >= made_.size()) return false;
      made = made_[n];
    }
    // A deadline dropped may be gone with its queue.
    if (made.alive.expired()) return false;
    return made.queue->sync([&] {
      if (made.alive.expired()) return false;
      made.handler();
      return true;
    });
  }
  std::vector<std::chrono::nanoseconds> firsts() {
    std::lock_guard lock(m_);
    std::vector<std::chrono::nanoseconds> out;
    for (const auto& m : made_) out.push_back(m.first);
    return out;
  }
  std::size_t live() {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(std::count_if(
        made_.begin(), made_.end(), [](const Made& m) { return !m.alive.expired(); }));
  }

 private:
  struct Made {
    platform::SerialQueue* queue = nullptr;
    std::chrono::nanoseconds first{};
    std::function<void()> handler;
    std::weak_ptr<int> alive;
  };
  std::mutex m_;
  std::vector<Made> made_;
};

// A driver that answers only when the test lets it.
class StalledDriver {
 public:
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return answered_; });
  }
  void answer() {
    {
      std::lock_guard lock(m_);
      answered_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool answered_ = false;
};

TEST(PowerWork, AHandBackThatTakes_IsAcknowledgedOnceRightAfterItAndItsDeadlineDropped) {
  Events events;
  DrivenDeadlines deadlines;
  {
    PowerWork work({.handBack = [&] { events.add("hand back"); }, .woken = {}}, events.log(),
                   deadlines.factory());
    work.willSleep(events.ack());
    ASSERT_TRUE(events.waitFor("ack"));
    EXPECT_EQ(deadlines.firsts(), (std::vector<std::chrono::nanoseconds>{SLEEP_ACK_LIMIT}));
  }
  EXPECT_EQ(deadlines.live(), 0u) << "a deadline outlived its hand-back";
  EXPECT_FALSE(deadlines.fire(0));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hand back", "ack"}));
}

TEST(PowerWork, AHandBackHeldByTheDriver_IsAcknowledgedAtTheDeadlineAndNotAgainAfter) {
  Events events;
  DrivenDeadlines deadlines;
  StalledDriver driver;
  PowerWork work({.handBack =
                      [&] {
                        events.add("hand back starts");
                        driver.wait();
                        events.add("hand back ends");
                      },
                  .woken = {}},
                 events.log(), deadlines.factory());
  work.willSleep(events.ack());
  ASSERT_TRUE(events.waitFor("hand back starts"));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hand back starts"}));
  ASSERT_TRUE(deadlines.fire(0));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hand back starts", "ack"}));
  EXPECT_FALSE(deadlines.fire(0)) << "the deadline fires once";
  driver.answer();
  ASSERT_TRUE(events.waitFor("hand back ends"));
  work.hasWoken();  // the worker's turn after the hand-back: it has acknowledged by then
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hand back starts", "ack", "hand back ends"}));
}

TEST(PowerWork, ASleepRightAfterAWakeBehindASlowHandBack_HasADeadlineOfItsOwnFromItsArrival) {
  Events events;
  DrivenDeadlines deadlines;
  StalledDriver driver;
  PowerWork work({.handBack =
                      [&] {
                        events.add("hand back");
                        driver.wait();
                      },
                  .woken = [&] { events.add("woken"); }},
                 events.log(), deadlines.factory());
  // The notifications' thread is never held: all three return while the driver stalls.
  work.willSleep(events.ack("ack 1"));
  work.hasWoken();
  work.willSleep(events.ack("ack 2"));
  ASSERT_TRUE(events.waitFor("hand back"));
  EXPECT_EQ(deadlines.firsts(),
            (std::vector<std::chrono::nanoseconds>{SLEEP_ACK_LIMIT, SLEEP_ACK_LIMIT}));
  ASSERT_TRUE(deadlines.fire(1));
  ASSERT_TRUE(deadlines.fire(0));
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hand back", "ack 2", "ack 1"}));
  driver.answer();
  ASSERT_TRUE(events.waitFor("hand back", 2));
  // In the order the system sent them, each once.
  EXPECT_EQ(events.all(),
            (std::vector<std::string>{"hand back", "ack 2", "ack 1", "woken", "hand back"}));
}

TEST(PowerWork, AHandBackThatThrows_IsAcknowledgedLoggedAndTheWorkGoesOn) {
  Events events;
  DrivenDeadlines deadlines;
  PowerWork work({.handBack = [] { throw std::runtime_error("the queue is gone"); },
                  .woken = [&] { events.add("woken"); }},
                 events.log(), deadlines.factory());
  work.willSleep(events.ack());
  work.hasWoken();
  ASSERT_TRUE(events.waitFor("woken"));
  EXPECT_EQ(events.all(),
            (std::vector<std::string>{
                "ack",
                "TavrinFanHelper: hand-back before sleep failed: the queue is gone \u2014 sleep "
                "allowed",
                "woken"}));
  EXPECT_EQ(deadlines.live(), 0u);
}

TEST(PowerWork, AWakeThatThrows_IsLoggedAndTheNextSleepStillHandsBack) {
  Events events;
  DrivenDeadlines deadlines;
  PowerWork work({.handBack = [&] { events.add("hand back"); }, .woken = [] { throw 42; }},
                 events.log(), deadlines.factory());
  work.hasWoken();
  work.willSleep(events.ack());
  ASSERT_TRUE(events.waitFor("ack"));
  EXPECT_EQ(events.all(),
            (std::vector<std::string>{
                "TavrinFanHelper: handling of the wake failed: an exception of unknown type",
                "hand back", "ack"}));
}

TEST(PowerWork, OnTheRealTimers_AStalledHandBackIsAcknowledgedAtTheLimit) {
  Events events;
  StalledDriver driver;
  PowerWork work({.handBack = [&] { driver.wait(); }, .woken = {}}, events.log(),
                 platform::asioTimers(), 50ms);
  const auto start = std::chrono::steady_clock::now();
  work.willSleep(events.ack());
  ASSERT_TRUE(events.waitFor("ack")) << "the system was kept waiting for the driver";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  driver.answer();
}

// In a child that may start no thread (an unprivileged user at a process limit of 0) once the
// work is set up: 77 when threads start all the same, else 0 when a sleep was handed back and
// acknowledged, once.
int sleepWithoutNewThreads() {
  std::vector<std::string> seen;
  std::mutex m;
  std::condition_variable cv;
  PowerWork work({.handBack =
                      [&] {
                        std::lock_guard lock(m);
                        seen.emplace_back("hand back");
                      },
                  .woken = {}},
                 [](std::string_view) {});
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 77;
  try {
    std::thread([] {}).join();
    return 77;
  } catch (const std::system_error&) {
  }
  work.willSleep(platform::SleepAck([&] {
    {
      std::lock_guard lock(m);
      seen.emplace_back("ack");
    }
    cv.notify_all();
  }));
  std::unique_lock lock(m);
  cv.wait_for(lock, 10s, [&] { return seen.size() >= 2; });
  return seen == std::vector<std::string>{"hand back", "ack"} ? 0 : 1;
}

TEST(PowerWork, NoThreadLeftAtSleepTime_StillHandsBackThenAcknowledges) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(sleepWithoutNewThreads());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "threads start here at a process limit of 0";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not handed back and acknowledged once";
}

}  // namespace
}  // namespace tavrin::app
