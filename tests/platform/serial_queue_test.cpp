#include "platform/serial_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/timer.h"

namespace tavrin::platform {
namespace {

TEST(SerialQueue, RunsBodiesOneAtATimeInSubmissionOrder) {
  std::vector<int> ran;
  int running = 0, overlaps = 0;
  {
    SerialQueue q("test.order");
    for (int i = 0; i < 1000; ++i) {
      q.inTurn([&, i] {
        if (++running != 1) ++overlaps;
        ran.push_back(i);
        --running;
      })();
    }
  }  // the destructor finishes what was submitted
  std::vector<int> expected(1000);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(overlaps, 0);
}

TEST(SerialQueue, SyncRunsOnTheQueueAndHandsBackTheResult) {
  SerialQueue q("test.sync");
  EXPECT_FALSE(q.isCurrent());
  EXPECT_TRUE(q.sync([&] { return q.isCurrent(); }));
  EXPECT_EQ(q.sync([] { return std::string("forty-two"); }), "forty-two");
  auto owned = q.sync([] { return std::make_unique<int>(7); });  // move-only results too
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 7);
  int sideEffect = 0;
  q.sync([&] { sideEffect = 1; });
  EXPECT_EQ(sideEffect, 1);
}

TEST(SerialQueue, SyncWaitsBehindEarlierBodies) {
  SerialQueue q("test.behind");
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) q.inTurn([&, i] { seen.push_back(i); })();
  EXPECT_EQ(q.sync([&] { return seen.size(); }), 100u);
}

TEST(SerialQueue, SyncFromManyThreadsGivesEachCallerItsOwnResult) {
  SerialQueue q("test.callers");
  int counter = 0;  // touched only on the queue
  std::vector<std::thread> callers;
  std::mutex m;
  std::vector<int> results;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int n = 0; n < 100; ++n) {
        const int mine = q.sync([&] { return ++counter * 0 + t; });
        std::lock_guard lock(m);
        results.push_back(mine == t);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(q.sync([&] { return counter; }), 800);
  EXPECT_THAT(results, ::testing::Each(true));
}

TEST(SerialQueue, NamesItsThreadAfterTheLabelAsFarAsTheSystemAllows) {
  std::promise<std::string> named;  // outlives the queue, whose body sets it
  SerialQueue q("tavrin.fanhelper");
  q.inTurn([&] {  // bodies in turn run on the queue's own thread
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    named.set_value(buf);
  })();
  const std::string name = named.get_future().get();
#if defined(__APPLE__)
  EXPECT_EQ(name, "tavrin.fanhelper");
#else
  EXPECT_EQ(name, "tavrin.fanhelpe");  // 15 characters is Linux's limit
#endif
}

TEST(SerialQueue, SyncOnAnIdleQueueRunsOnTheCallersThreadAsABodyOfTheQueue) {
  SerialQueue q("test.inline");
  const auto caller = std::this_thread::get_id();
  const auto [where, current] =
      q.sync([&] { return std::pair(std::this_thread::get_id(), q.isCurrent()); });
  EXPECT_EQ(where, caller);
  EXPECT_TRUE(current);
  EXPECT_FALSE(q.isCurrent());  // only during the body

  // A body of another queue that syncs onto this one is back in its own queue afterwards.
  SerialQueue other("test.other");
  other.sync([&] {
    q.sync([&] { EXPECT_TRUE(q.isCurrent()); });
    EXPECT_FALSE(q.isCurrent());
    EXPECT_TRUE(other.isCurrent());
  });
}

TEST(SerialQueue, SyncWaitsForTheBodyRunningOnTheQueuesThread) {
  SerialQueue q("test.running");
  std::atomic<bool> started{false}, release{false}, asyncDone{false};
  q.inTurn([&] {
    started = true;
    while (!release) std::this_thread::yield();
    asyncDone = true;
  })();
  while (!started) std::this_thread::yield();
  std::atomic<bool> syncRan{false};
  std::thread caller([&] {
    q.sync([&] {
      EXPECT_TRUE(asyncDone);
      syncRan = true;
    });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(syncRan);  // still waiting its turn
  release = true;
  caller.join();
  EXPECT_TRUE(syncRan);
}

TEST(SerialQueue, ABodySubmittedInTurnDuringASyncBodyRunsAfterIt) {
  SerialQueue q("test.after");
  std::vector<std::string> order;  // touched only by bodies of the queue
  q.sync([&] {
    q.inTurn([&] { order.push_back("async"); })();
    // The queue's thread is free, but the body is not over.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    order.push_back("sync");
  });
  q.sync([] {});
  EXPECT_EQ(order, (std::vector<std::string>{"sync", "async"}));
}

// Callers that sync and post at once, and a timer firing every millisecond: each caller's
// bodies run in the order it submitted them, no two bodies ever overlap, and the ticks are
// not crowded out. The plain counter is unguarded on purpose: only the queue's exclusion
// orders the bodies that touch it, which TSan checks.
TEST(SerialQueue, OrderAndExclusionHoldUnderContentionWithTicks) {
  SerialQueue q("test.contend");
  std::atomic<int> inside{0}, overlaps{0};
  long counter = 0;
  int ticks = 0;
  constexpr int CALLERS = 4;
  std::vector<std::vector<int>> seen(CALLERS);
  auto body = [&](int caller, int n) {
    if (inside.fetch_add(1) != 0) ++overlaps;
    ++counter;
    seen[static_cast<std::size_t>(caller)].push_back(n);
    inside.fetch_sub(1);
  };
  auto timer = asioTimers()(q, std::chrono::milliseconds(1), std::chrono::milliseconds(1), [&] {
    if (inside.fetch_add(1) != 0) ++overlaps;
    ++ticks;
    inside.fetch_sub(1);
  });
  constexpr int PER_CALLER = 1000;
  std::vector<std::thread> callers;
  for (int c = 0; c < CALLERS; ++c) {
    callers.emplace_back([&, c] {
      for (int n = 0; n < PER_CALLER; ++n) {
        if (n % 3 == 0) {
          q.inTurn([&, c, n] { body(c, n); })();
        } else {
          q.sync([&] { body(c, n); });
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  // Ticks keep coming while callers are busy: a stream of syncs never starves them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (q.sync([&] { return ticks; }) < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  timer.reset();
  q.sync([&] {
    EXPECT_EQ(counter, long{CALLERS} * PER_CALLER);
    EXPECT_GE(ticks, 3);
    for (const auto& mine : seen) {
      std::vector<int> expected(PER_CALLER);
      std::iota(expected.begin(), expected.end(), 0);
      EXPECT_EQ(mine, expected);
    }
  });
  EXPECT_EQ(overlaps, 0);
}

// In every build, whether the outer body runs on the queue's thread or on the caller's.
TEST(SerialQueueDeathTest, SyncFromABodyOfItsOwnAbortsLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue q("test.self");
        q.sync([&] { q.sync([] {}); });
      },
      "sync on serial queue test.self from a body of its own would wait forever");
  EXPECT_DEATH(
      {
        SerialQueue q("test.selfasync");
        q.inTurn([&] { q.sync([] {}); })();
        std::this_thread::sleep_for(std::chrono::seconds(5));
      },
      "sync on serial queue test.selfasync from a body of its own would wait forever");
}

}  // namespace
}  // namespace tavrin::platform
