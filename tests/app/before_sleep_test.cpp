#include "app/before_sleep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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

}  // namespace
}  // namespace tavrin::app
