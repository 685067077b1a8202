// The simulated system's sleep, driven in the server's 0.1 s steps on a clock the test moves.
#include "sleep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "machine.h"

namespace tavrin::vsmc {
namespace {

using platform::wire::PowerKind;
using platform::wire::PowerMessage;

// Event times are rounded to whole steps of this length, so a timeline can't tell apart two
// moments that fall into the same step.
constexpr double STEP_S = 0.1;

// One line of a timeline, at `at` seconds:
//   "connect A" / "gone A"        a power client connects / hangs up
//   "sleep 5" / "sleep 5 idle"    ctl sleep; "... refused" when it must not start
//   "A acks" / "A acks stale"     A allows the latest "will sleep" it got / an earlier one
//   "A got willSleep hasWoken"    what A was sent since the last look ("A got" for nothing)
//   "awake" / "waiting" / "asleep"
//   "lastAck 200" / "lastAck none"   lastAckMs, to the millisecond
//   "force F0md"                  the fan's mode key to 1
//   "forced 2 0"                  forcedAsleep per fan, to a step
struct Event {
  double at;
  std::string what;
};

// One played case: its events run in the order listed, and the test asserts that their times never
// go backwards. The name becomes part of the test's name, so gtest needs it unique in the suite
// and made of letters, digits and underscores.
struct TimelineCase {
  std::string name;
  std::vector<Event> events;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of TimelineCase;
// without it a failing case would be printed as raw bytes.
void PrintTo(const TimelineCase& c, std::ostream* os) {
  *os << c.name;
}

const char* kindName(PowerKind k) {
  switch (k) {
    case PowerKind::CanSleep:
      return "canSleep";
    case PowerKind::WillSleep:
      return "willSleep";
    case PowerKind::HasWoken:
      return "hasWoken";
    case PowerKind::Allow:
      break;
  }
  return "allow";
}

class Sleep : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(Sleep, PlaysTheTimeline) {
  Machine m = *Machine::preset("two-fan", 0.3);
  SystemSleep sleep(m);
  std::map<std::string, ClientId> ids;
  std::map<ClientId, std::vector<PowerMessage>> got;
  std::map<ClientId, std::size_t> seen;  // of `got`, already looked at
  long now = 0;                          // in steps
  // Moves the outbox into each client's list in sending order. It runs after every step and again
  // before a "got" comparison, so messages that an event itself caused are seen without a step in
  // between.
  auto collect = [&] {
    for (const PowerOut& o : sleep.takeOutbox()) got[o.client].push_back(o.message);
  };
  for (const Event& e : GetParam().events) {
    // Rounding is needed because 0.3 / 0.1 gives 2.9999999999999996, which truncation would turn
    // into step 2.
    const long at = std::lround(e.at / STEP_S);
    ASSERT_GE(at, now) << "events in time order";
    for (; now < at; ++now) {
      // The machine lives through the step first, then the sleep's clock moves to the step's end.
      // That time is computed from the step number instead of summed, so rounding errors don't
      // pile up over the 300 steps of a 30 s wait.
      m.step(STEP_S);
      sleep.advance(static_cast<double>(now + 1) * STEP_S);
      collect();
    }
    const double t = static_cast<double>(now) * STEP_S;
    SCOPED_TRACE("at " + std::to_string(e.at) + " s: " + e.what);
    std::istringstream words(e.what);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "connect") {
      // The right side is evaluated before the new entry is made, as C++17 and later order an
      // assignment, so the first client gets 1 and the second 2.
      ids[second] = ids.size() + 1;
      sleep.connected(ids[second]);
    } else if (first == "gone") {
      sleep.disconnected(ids.at(second), t);
    } else if (first == "sleep") {
      EXPECT_EQ(sleep.sleep(std::stod(second), third == "idle", t),
                e.what.find("refused") == std::string::npos);
    } else if (second == "acks") {
      const ClientId c = ids.at(first);
      // Only messages already collected count, so an "acks" event needs a step or a "got" event
      // between it and the sleep it answers.
      std::vector<std::uint32_t> willSleeps;
      for (const auto& msg : got[c])
        if (msg.kind == PowerKind::WillSleep) willSleeps.push_back(msg.id);
      ASSERT_FALSE(willSleeps.empty());
      // With will-sleep messages from two sleeps in the list, "stale" picks the first one's id;
      // the system must then go on waiting and report no acknowledgement.
      const std::uint32_t id = third == "stale"
                                   ? willSleeps.size() >= 2 ? willSleeps[willSleeps.size() - 2] : 0
                                   : willSleeps.back();
      sleep.received(c, {PowerKind::Allow, id}, t);
    } else if (second == "got") {
      collect();
      const ClientId c = ids.at(first);
      std::string sent;
      for (std::size_t i = seen[c]; i < got[c].size(); ++i)
        sent += std::string(sent.empty() ? "" : " ") + kindName(got[c][i].kind);
      seen[c] = got[c].size();
      // The 5 is the length of " got ": for "A got willSleep" the expected text starts at index 6,
      // while a bare "A got" ends before that and expects no message.
      std::string expected =
          e.what.size() > first.size() + 5 ? e.what.substr(first.size() + 5) : "";
      EXPECT_EQ(sent, expected);
    } else if (first == "awake" || first == "waiting" || first == "asleep") {
      // Indexed by the enum's value, so the order must be that of PowerState.
      const char* names[] = {"awake", "waiting", "asleep"};
      EXPECT_EQ(names[static_cast<int>(sleep.state())], first);
      EXPECT_EQ(m.asleep(), first == "asleep") << "the machine sleeps with the system";
    } else if (first == "lastAck") {
      if (second == "none") {
        EXPECT_FALSE(sleep.lastAckMs());
      } else {
        // Has to stop the test here when it fails, since the next line dereferences the value.
        ASSERT_TRUE(sleep.lastAckMs());
        EXPECT_NEAR(*sleep.lastAckMs(), std::stod(second), 1e-6);
      }
    } else if (first == "force") {
      Key k = *m.find(second);
      k.bytes[0] = MODE_FORCED;
      m.put(k);
    } else if (first == "forced") {
      ASSERT_EQ(m.forcedAsleep().size(), 2u);
      // Half a step of tolerance absorbs rounding but not a step counted too many or too few.
      EXPECT_NEAR(m.forcedAsleep()[0], std::stod(second), STEP_S / 2);
      EXPECT_NEAR(m.forcedAsleep()[1], std::stod(third), STEP_S / 2);
    } else {
      FAIL() << "unknown event";
    }
  }
}

// The expected times count a sleep's length from the moment it begins, not from the request:
// acknowledged at 0.2 s, a 5 s sleep ends at 5.2 s, and unacknowledged it begins at 30 s and ends
// at 35 s. The checks around such an end sit a step to either side of it, so they don't depend on
// which step it falls into. A new sleep also starts its records afresh: the per-fan times and the
// last acknowledgement of the one before are gone.
INSTANTIATE_TEST_SUITE_P(
    Timelines, Sleep,
    ::testing::Values(
        TimelineCase{"AnAcknowledgementInTimeStartsTheSleepAtOnce",
                     {{0, "connect A"},
                      {0, "sleep 5"},
                      {0, "A got willSleep"},
                      {0, "waiting"},
                      {0.2, "waiting"},
                      {0.2, "A acks"},
                      {0.2, "asleep"},
                      {0.2, "lastAck 200"},
                      {5.1, "asleep"},
                      {5.1, "A got"},
                      {5.3, "awake"},
                      {5.3, "A got hasWoken"}}},
        TimelineCase{"WithoutAnAcknowledgementItSleepsAfter30Seconds",
                     {{0, "connect A"},
                      {0, "sleep 5"},
                      {29.9, "waiting"},
                      {30.1, "asleep"},
                      {30.1, "lastAck none"},
                      {31, "A acks"},
                      {31, "lastAck none"},
                      {34.9, "asleep"},
                      {35.1, "awake"},
                      {35.1, "A got willSleep hasWoken"}}},
        TimelineCase{
            "WithoutClientsItSleepsAtOnce",
            {{0, "sleep 2"}, {0, "asleep"}, {0, "lastAck none"}, {1.9, "asleep"}, {2.1, "awake"}}},
        TimelineCase{"TwoClientsAreEachWaitedFor",
                     {{0, "connect A"},
                      {0, "connect B"},
                      {0, "sleep 3"},
                      {0.1, "B acks"},
                      {0.1, "waiting"},
                      {0.1, "lastAck 100"},
                      {0.4, "A acks"},
                      {0.4, "asleep"},
                      {0.4, "lastAck 400"},
                      {3.5, "awake"},
                      {3.5, "A got willSleep hasWoken"},
                      {3.5, "B got willSleep hasWoken"}}},
        TimelineCase{"AClientThatHangsUpIsNoLongerWaitedFor",
                     {{0, "connect A"},
                      {0, "connect B"},
                      {0, "sleep 1"},
                      {0.1, "A acks"},
                      {0.5, "waiting"},
                      {0.5, "gone B"},
                      {0.5, "asleep"},
                      {0.5, "lastAck 100"},
                      {1.6, "awake"},
                      {1.6, "A got willSleep hasWoken"}}},
        TimelineCase{"AnIdleSleepAsksFirstAndAStaleAcknowledgementCountsForNothing",
                     {{0, "connect A"},
                      {0, "sleep 1 idle"},
                      {0, "A got canSleep willSleep"},
                      {0.1, "A acks"},
                      {1.2, "awake"},
                      {2, "sleep 1"},
                      {2.1, "A acks stale"},
                      {2.1, "waiting"},
                      {2.1, "lastAck none"},
                      {2.2, "A acks"},
                      {2.2, "asleep"},
                      {2.2, "lastAck 200"}}},
        TimelineCase{"NoSecondSleepWhileOneIsUnderWay",
                     {{0, "connect A"},
                      {0, "sleep 0 refused"},
                      {0, "sleep 1"},
                      {0.5, "sleep 1 refused"},
                      {0.5, "A acks"},
                      {0.6, "sleep 1 refused"},
                      {1.6, "awake"},
                      {1.6, "A got willSleep hasWoken"},
                      {1.6, "sleep 1"}}},
        TimelineCase{"TimeInAManualModeIsCountedPerFanWhileAsleepOnly",
                     {{0, "force F0md"},
                      {1, "forced 0 0"},
                      {1, "sleep 2"},
                      {2, "forced 1 0"},
                      {3.5, "awake"},
                      {3.5, "forced 2 0"},
                      {4, "force F1md"},
                      {4, "sleep 1"},
                      {4, "forced 0 0"},
                      {5.5, "forced 1 1"}}}),
    [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace tavrin::vsmc
