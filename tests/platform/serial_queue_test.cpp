#include "platform/serial_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::platform {
namespace {

TEST(SerialQueue, RunsBodiesOneAtATimeInSubmissionOrder) {
  std::vector<int> ran;
  int running = 0, overlaps = 0;
  {
    SerialQueue q("test.order");
    for (int i = 0; i < 1000; ++i) {
      q.async([&, i] {
        if (++running != 1) ++overlaps;
        ran.push_back(i);
        --running;
      });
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
  for (int i = 0; i < 100; ++i) q.async([&, i] { seen.push_back(i); });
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
  SerialQueue q("tavrin.fanhelper");
  const std::string name = q.sync([] {
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return std::string(buf);
  });
#if defined(__APPLE__)
  EXPECT_EQ(name, "tavrin.fanhelper");
#else
  EXPECT_EQ(name, "tavrin.fanhelpe");  // 15 characters is Linux's limit
#endif
}

#ifndef NDEBUG
TEST(SerialQueueDeathTest, SyncFromItsOwnQueueAbortsLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue q("test.self");
        q.sync([&] { q.sync([] {}); });
      },
      "sync on serial queue test.self from its own thread");
}
#endif

}  // namespace
}  // namespace tavrin::platform
