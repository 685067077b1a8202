// The acknowledgement of a "will sleep" notification: exactly once, however it is ended.
#include "os/power.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace tavrin::platform {
namespace {

TEST(SleepAck, AcknowledgesExactlyOnceWhicheverWayItEnds) {
  const struct {
    std::string name;
    std::function<void(SleepAck&&)> use;  // what the holder does with the token
  } cases[] = {
      {"called", [](SleepAck&& a) { EXPECT_TRUE(a.acknowledge()); }},
      {"called twice",
       [](SleepAck&& a) {
         EXPECT_TRUE(a.acknowledge());
         EXPECT_FALSE(a.acknowledge());
       }},
      {"dropped unanswered", [](SleepAck&& a) { SleepAck gone = std::move(a); }},
      {"moved, then called on the new holder",
       [](SleepAck&& a) {
         SleepAck moved = std::move(a);
         // The moved-from token holds nothing.
         EXPECT_FALSE(a.acknowledge());  // NOLINT(bugprone-use-after-move)
         EXPECT_TRUE(moved.acknowledge());
       }},
      {"shared by two holders that both call",
       [](SleepAck&& a) {
         auto shared = std::make_shared<SleepAck>(std::move(a));
         auto handBack = [shared] { return shared->acknowledge(); };
         auto deadline = [shared] { return shared->acknowledge(); };
         // Whichever call runs first gets true and the other false. The order in which the two
         // arguments are evaluated is unspecified, so the test asks only that they differ.
         EXPECT_NE(handBack(), deadline());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int allowed = 0;
    {
      SleepAck ack([&allowed] { ++allowed; });
      EXPECT_EQ(allowed, 0) << "not before the holder ends it";
      // The cast itself moves nothing: a case that only calls through the reference leaves the
      // token here, and its destructor at the end of the block must not count again.
      c.use(std::move(ack));
    }
    EXPECT_EQ(allowed, 1);
  }
}

TEST(SleepAck, MovingOntoAnUnansweredTokenAcknowledgesThatOneFirst) {
  int first = 0, second = 0;
  {
    SleepAck held([&first] { ++first; });
    // The assignment ends the old token at once; the new one is ended by the destructor of held
    // when the block closes.
    held = SleepAck([&second] { ++second; });
    EXPECT_EQ(first, 1) << "replaced, not dropped unanswered";
    EXPECT_EQ(second, 0) << "the new one waits for its holder";
  }
  EXPECT_EQ(second, 1);
}

TEST(SleepAck, AnEmptyTokenAcknowledgesNothing) {
  // Built without a callback, so there is nothing to run.
  SleepAck empty;
  EXPECT_FALSE(empty.acknowledge());
  EXPECT_FALSE(empty.acknowledge()) << "nor on a second call";
}

TEST(SleepAck, TheEndOfAHandBackRacingADeadlineAcknowledgesOnce) {
  for (int round = 0; round < 500; ++round) {
    std::atomic<int> allowed{0};
    std::atomic<int> won{0};
    auto ack = std::make_shared<SleepAck>([&allowed] { allowed.fetch_add(1); });
    std::atomic<bool> go{false};
    // Each thread holds its own shared pointer to the one token. The counters are captured by
    // reference, which works because both threads are joined within the round.
    auto racer = [&, ack] {
      // Spinning until go is set brings the two calls closer together than thread start-up alone
      // would.
      while (!go.load()) {
      }
      if (ack->acknowledge()) won.fetch_add(1);
    };
    std::thread handBack(racer), deadline(racer);
    go.store(true);
    handBack.join();
    deadline.join();
    ack.reset();
    ASSERT_EQ(allowed.load(), 1) << "round " << round;
    // Only one caller may be told that it did the acknowledging; the loser gets false.
    ASSERT_EQ(won.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace tavrin::platform
