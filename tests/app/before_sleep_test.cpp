#include "app/before_sleep.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
  bool waitFor(const std::string& what) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s,
                       [&] { return std::find(seen.begin(), seen.end(), what) != seen.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(m);
    return seen;
  }
};

TEST(HandBackBeforeSleep, AHandBackThatTakes_IsAcknowledgedOnceRightAfterIt) {
  Events events;
  int acks = 0;
  handBackBeforeSleep([&] { events.add("hand back"); }, platform::SleepAck([&] {
                        ++acks;
                        events.add("ack");
                      }),
                      10s);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hand back", "ack"}));
  EXPECT_EQ(acks, 1);
}

TEST(HandBackBeforeSleep, AHandBackHeldByTheDriver_IsAcknowledgedAtTheLimitWhileItStillWaits) {
  Events events;
  std::atomic<int> acks{0};
  std::mutex driver;
  std::unique_lock stalled(driver);  // the driver answers only when the test lets it
  std::thread notification([&] {
    handBackBeforeSleep(
        [&] {
          events.add("hand back starts");
          std::lock_guard answered(driver);
          events.add("hand back ends");
        },
        platform::SleepAck([&] {
          ++acks;
          events.add("ack");
        }),
        50ms);
    events.add("returned");
  });
  ASSERT_TRUE(events.waitFor("ack")) << "the system was kept waiting for the driver";
  EXPECT_EQ(events.all(), (std::vector<std::string>{"hand back starts", "ack"}));
  stalled.unlock();
  ASSERT_TRUE(events.waitFor("returned"));
  notification.join();
  EXPECT_EQ(events.all(),
            (std::vector<std::string>{"hand back starts", "ack", "hand back ends", "returned"}));
  EXPECT_EQ(acks.load(), 1) << "acknowledged once, not again when the hand-back ended";
}

// In a child that may start no thread (an unprivileged user at a process limit of 0):
// 77 when threads start all the same, else 0 when the hand-back ran and was then acknowledged,
// once, with the limit reported unwatched.
int handBackWithoutThreads() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 77;
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return 77;
  try {
    std::thread([] {}).join();
    return 77;
  } catch (const std::system_error&) {
  }
  std::vector<std::string> seen;
  const bool watched = handBackBeforeSleep([&] { seen.emplace_back("hand back"); },
                                           platform::SleepAck([&] { seen.emplace_back("ack"); }));
  return !watched && seen == std::vector<std::string>{"hand back", "ack"} ? 0 : 1;
}

TEST(HandBackBeforeSleep, NoThreadForTheLimit_StillHandsBackThenAcknowledges) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(handBackWithoutThreads());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended on signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "threads start here at a process limit of 0";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not handed back and acknowledged once, unwatched";
}

}  // namespace
}  // namespace tavrin::app
