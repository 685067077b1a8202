// The 1-second timer runs only while a tick has work: when nothing is owed, nothing wakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "smc/smc_param.h"

namespace tavrin::control::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Steps of the driven clock: 1/8 s, exact in binary like T0, so that a deadline and the step
// that reaches it compare equal.
constexpr double STEP = 0.125;

struct Event {
  double at;  // seconds after the moment
  std::function<void(ControllerTest&)> run;
};

class TickTimerTest : public ControllerTest {
 public:
  // Moves the driven clock from `from` to `until` step by step; at each step runs the events
  // that have come due, then every tick that has. Gives the ticks' times after `from`.
  std::vector<double> drive(double from, double until, const std::vector<Event>& events = {}) {
    std::vector<double> ticks;
    std::size_t next = 0;
    for (double t = from; t <= until; t += STEP) {
      clock.set(t);
      while (next < events.size() && from + events[next].at <= t) events[next++].run(*this);
      if (timers.fireDue() > 0) ticks.push_back(t - from);
    }
    return ticks;
  }
};

TEST_F(TickTimerTest, StartUp_TicksOnceASecondLaterToVerifyItsHandBackThenStops) {
  ctl = openController(drv.iokit(), platform());
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(timers.live(), 0u) << "no tick before start";
  ctl->start();
  drv.clearCalls();
  EXPECT_THAT(drive(T0, T0 + 10.0), ElementsAre(1.0));
  EXPECT_THAT(drv.trace(), ElementsAreArray(verifyReads({0, 1})));
  EXPECT_EQ(timers.live(), 0u);
}

void failFan0Mode(ControllerTest& f) {
  f.drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnError);
}
void heal(ControllerTest& f) {
  f.drv.heal();
}
void takeControl(ControllerTest& f) {
  f.ctl->set({{0, 2000}});
}
void heartbeat(ControllerTest& f) {
  f.ctl->heartbeat();
}
void auto_(ControllerTest& f) {
  f.ctl->auto_();
}
void willSleep(ControllerTest& f) {
  f.ctl->willSleep();
}
void hasWoken(ControllerTest& f) {
  f.ctl->hasWoken();
}

// What a command or event owes the ticks that follow it, once the start-up is settled.
struct OwedCase {
  const char* name;
  std::vector<Event> events;
  std::vector<double> ticks;  // seconds after the first event
  std::function<void(ControllerTest&)> machine = [](ControllerTest&) {};  // before start-up
};

void PrintTo(const OwedCase& c, std::ostream* os) {
  *os << c.name;
}

class OwedTicks : public TickTimerTest, public ::testing::WithParamInterface<OwedCase> {};

TEST_P(OwedTicks, TheTimerRunsExactlyWhileATickHasWorkCountedFromWhatOwesIt) {
  GetParam().machine(*this);
  start();
  drive(T0, T0 + 2.0);
  ASSERT_EQ(timers.live(), 0u) << "the start-up hand-back is settled: nothing is owed";
  const std::size_t madeBefore = timers.made().size();
  // Off the grid of the start-up's timer: a tick counted from there would show.
  const double moment = T0 + 2.375;
  EXPECT_THAT(drive(moment, moment + 15.0, GetParam().events), ElementsAreArray(GetParam().ticks));
  EXPECT_EQ(timers.live(), 0u) << "stopped again once nothing is owed";
  const auto made = timers.made();
  for (std::size_t n = madeBefore; n < made.size(); ++n) {
    EXPECT_TRUE(made[n].fromItsQueue);
    EXPECT_EQ(made[n].first, 1s);
    EXPECT_EQ(made[n].interval, 1s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OwedTicks,
    ::testing::Values(
        OwedCase{"StatusRequest_OwesNothing",
                 {{0.0, [](ControllerTest& f) { f.ctl->statusJSON(); }}},
                 {}},
        OwedCase{"HeartbeatWithoutControl_OwesNothing", {{0.0, heartbeat}}, {}},
        OwedCase{"SetNamingOnlyFansTheMachineLacks_OwesNothing",
                 {{0.0,
                   [](ControllerTest& f) {
                     f.ctl->set({{7, 2000}});
                   }}},
                 {}},
        // Every fan written back: each hand-back is verified on the next tick.
        OwedCase{"AutoWhileAutomatic_OwesOneTickToVerify", {{0.0, auto_}}, {1.0}},
        OwedCase{"AutoWithoutRoot_OwesNothing",
                 {{0.0, auto_}},
                 {},
                 [](ControllerTest& f) {
                   f.root = false;
                   f.drv.failCall("*", smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
                 }},
        OwedCase{"SetHandingAFanBackWhileAutomatic_OwesOneTickToVerify",
                 {{0.0,
                   [](ControllerTest& f) {
                     f.ctl->set({{0, 0}});
                   }}},
                 {1.0}},
        // Ticks 1 to 6 re-apply; 7 s after the set is past the limit; tick 8 verifies.
        OwedCase{"SetWithoutHeartbeat_TicksUntilTheLapseIsVerified",
                 {{0.0, takeControl}},
                 {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}},
        // Commands in control keep the grid: the lapse comes at the first tick beyond 6 s
        // after the last heartbeat (3.5 s).
        OwedCase{"HeartbeatsInControl_KeepTheGridAndPostponeTheLapse",
                 {{0.0, takeControl}, {1.5, heartbeat}, {3.5, heartbeat}},
                 {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0}},
        OwedCase{"SetLeavingManual_TicksOnceMoreToVerify",
                 {{0.0, takeControl},
                  {2.5,
                   [](ControllerTest& f) {
                     f.ctl->set({{0, 0}});
                   }}},
                 {1.0, 2.0, 3.0}},
        OwedCase{"AutoInControl_TicksOnceMoreToVerify",
                 {{0.0, takeControl}, {2.5, auto_}},
                 {1.0, 2.0, 3.0}},
        // Tried again on each tick; the one after the driver heals takes, the next verifies.
        OwedCase{"FailedHandBack_TicksUntilItHasTakenAndIsVerified",
                 {{0.0, takeControl}, {0.0, failFan0Mode}, {0.0, auto_}, {2.5, heal}},
                 {1.0, 2.0, 3.0, 4.0}},
        // A fan that reads automatic is back, whatever its writes answered.
        OwedCase{"FailedHandBackOfAnAutomaticFan_OwesNothing",
                 {{0.0,
                   [](ControllerTest& f) {
                     f.drv.failCall("*", smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
                     f.ctl->auto_();
                   }}},
                 {}},
        // A hand-back whose writes answer but leave the fan forced is owed like a failed one.
        OwedCase{"HandBackThatDidNotTake_TicksUntilTheFanReadsAutomatic",
                 {{0.0,
                   [](ControllerTest& f) {
                     f.ctl->set({{0, 2000}});
                   }},
                  {0.5,
                   [](ControllerTest& f) {
                     f.drv.scriptAnswer("F0md", smc::SMC_CMD_WRITE, smc::SMCParam{});
                     f.ctl->auto_();
                   }},
                  {3.5, heal}},
                 {1.0, 2.0, 3.0, 4.0, 5.0}},
        OwedCase{"FailedLock_TicksUntilItHasTaken",
                 {{0.0,
                   [](ControllerTest& f) {
                     f.drv.failCall("Ftst", smc::SMC_CMD_WRITE, platform::kIOReturnError);
                   }},
                  {0.0, auto_},
                  {2.5, heal}},
                 {1.0, 2.0, 3.0},
                 [](ControllerTest& f) { f.drv.setByte("Ftst", 0); }},
        // The sleep's hand-back is read before the system may sleep: no tick is left owed.
        OwedCase{"SleepInControl_ReadsItsHandBackAtOnceAndOwesNoTick",
                 {{0.0, takeControl}, {2.5, willSleep}},
                 {1.0, 2.0}},
        // The wake owes a look at what the sleep handed back, a second after it.
        OwedCase{"WakeAfterTheSleepsHandBack_OwesOneTickToVerify",
                 {{0.0, takeControl}, {2.5, willSleep}, {5.25, hasWoken}},
                 {1.0, 2.0, 6.25}},
        OwedCase{"WakeWithNothingHandedBackBeforeTheSleep_OwesNothing",
                 {{0.0, willSleep}, {1.5, hasWoken}},
                 {}},
        OwedCase{"ShutdownInControl_StopsTheTicksForGood",
                 {{0.0, takeControl},
                  {2.5, [](ControllerTest& f) { f.ctl->shutdownToAuto(); }},
                  {3.5, takeControl}},
                 {1.0, 2.0}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The tick that finds nothing owed stops the timer from inside its own handler; a command
// that owes again starts a new one, whose first tick comes a second after that command.
TEST_F(TickTimerTest, EachNewControl_TicksOnAGridOfItsOwn) {
  start();
  drive(T0, T0 + 2.0);
  ctl->set({{0, 2000}});
  ctl->auto_();
  written();
  const double moment = T0 + 5.625;
  EXPECT_THAT(drive(T0 + 2.0, moment - STEP), ElementsAre(1.0)) << "the verification";
  EXPECT_THAT(drive(moment, moment + 3.0, {{0.0, takeControl}}), ElementsAre(1.0, 2.0, 3.0));
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000", "F0md=1", "F0Tg=2000", "F0md=1",
                                     "F0Tg=2000", "F0md=1", "F0Tg=2000"));
  EXPECT_EQ(timers.made().back().at, moment);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::control::test
