// Fans handed back to the firmware: every way manual control ends, and a hand-back that did
// not take, which is owed until it does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <tuple>

#include "controller_fixture.h"
#include "smc/encodings.h"
#include "smc/smc_param.h"

namespace tavrin::control::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Ends differently from FAN0_RETRYING, because after a shutdown no tick is left to try again.
const std::string FAN0_NOT_RETURNED =
    "TavrinFanHelper: fans 0 did not return to Auto — could not return them";

// A set that leaves manual control, after {0: 2500, 1: 3000}.
struct LeaveCase {
  const char* name;
  // Holds no accepted entry above zero, which is what ends manual control.
  DesiredMap request;
  // The full list in order, including the fans that the request does not name.
  std::vector<std::string> writes;
};

class LeavingManualTest : public ControllerTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(LeavingManualTest, HandsEveryFanBackAndNothingIsLeftForced) {
  start();
  ctl->set({{0, 2500}, {1, 3000}});
  written();
  ctl->set(GetParam().request);
  EXPECT_THAT(written(), ElementsAreArray(GetParam().writes));
  EXPECT_FALSE(controlling());
  EXPECT_EQ(drv.value("F0md"), smc::Bytes{0});
  EXPECT_EQ(drv.value("F1md"), smc::Bytes{0});
  drv.clearCalls();
  tick();  // each hand-back verified once
  EXPECT_THAT(drv.trace(), ElementsAreArray(verifyReads({0, 1})));
  drv.clearCalls();
  tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LeavingManualTest,
    ::testing::Values(
        // The named fan first, as every such request does, then the rest, once each.
        LeaveCase{"one_fan_to_zero", {{0, 0}}, ALL_AUTO},
        LeaveCase{"other_fan_negative", {{1, -5}}, {"F1Tg=0", "F1md=0", "F0Tg=0", "F0md=0"}},
        LeaveCase{"both_to_zero", {{0, 0}, {1, 0}}, ALL_AUTO},
        LeaveCase{"fan_the_machine_lacks", {{7, 100}}, ALL_AUTO},
        LeaveCase{"negative_index", {{-1, 2000}}, ALL_AUTO}, LeaveCase{"empty", {}, ALL_AUTO}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The counterpart of LeavingManualTest: fan 1 is still boosted, so manual control goes on and fan
// 0 keeps its forced 2500 although the new request has dropped it.
TEST_F(ControllerTest, SetStayingManual_StillLeavesAnUnnamedFanAsItIs) {
  start();
  ctl->set({{0, 2500}, {1, 3000}});
  written();
  // Still under the watchdog: the lapse or /auto hands fan 0 back later.
  ctl->set({{1, 2000}});
  EXPECT_THAT(written(), ElementsAre("F1md=1", "F1Tg=2000"));
  EXPECT_TRUE(controlling());
}

// Each way a hand-back is made, with fan 0 forced and its mode write failing or answering
// success without changing anything: the fan is owed its hand-back (the log says so when
// the driver said so), and the first tick after the driver heals (in the Automatic state)
// hands it back; the next one verifies that it went.
struct HandBackPath {
  const char* name;
  std::function<void(ControllerTest&, void (*fault)(ControllerTest&))> handBack;
  std::vector<std::string> lines;  // what the path itself logs
};

struct ModeWriteFault {
  const char* name;
  void (*apply)(ControllerTest&);
  bool answersFailure;  // the driver says that the write failed
};

class FailedHandBackTest
    : public ControllerTest,
      public ::testing::WithParamInterface<std::tuple<HandBackPath, ModeWriteFault>> {};

// Stays in force until drv.heal(). The target write still succeeds, so a forced fan is left half
// handed back, with target 0 and its mode still 1.
void failFan0Mode(ControllerTest& f) {
  f.drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnError);
}

// The write answers success and the key keeps its value, as a driver that lies does.
void lieFan0Mode(ControllerTest& f) {
  f.drv.scriptAnswer("F0md", smc::SMC_CMD_WRITE, smc::SMCParam{});
}

TEST_P(FailedHandBackTest, IsTriedAgainOnEachTickUntilItTakes) {
  const auto& [path, fault] = GetParam();
  path.handBack(*this, fault.apply);
  ASSERT_NE(ctl, nullptr);
  std::vector<std::string> lines = path.lines;
  if (fault.answersFailure) lines.push_back(FAN0_RETRYING);
  EXPECT_THAT(logs.lines(), ElementsAreArray(lines));
  EXPECT_FALSE(controlling());
  EXPECT_EQ(drv.value("F0md"), smc::Bytes{1}) << "still forced";
  drv.clearCalls();

  tick();  // still failing: tried again, nothing more logged
  EXPECT_THAT(written(), ElementsAre("F0Tg=0", "F0md=0"));
  drv.heal();
  tick();
  EXPECT_THAT(written(), ElementsAre("F0Tg=0", "F0md=0"));
  EXPECT_EQ(drv.value("F0md"), smc::Bytes{0});
  // Back: verified once, then an Automatic tick makes no driver call again.
  tick();
  EXPECT_THAT(drv.trace(), ElementsAreArray(verifyReads({0})));
  drv.clearCalls();
  tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
  EXPECT_THAT(logs.lines(), ElementsAreArray(lines));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FailedHandBackTest,
    ::testing::Combine(::testing::Values(HandBackPath{"start_up",
                                                      [](ControllerTest& f, auto fault) {
                                                        f.drv.setByte("F0md", 1);
                                                        fault(f);
                                                        f.start();
                                                      },
                                                      {}},
                                         HandBackPath{"auto",
                                                      [](ControllerTest& f, auto fault) {
                                                        f.start();
                                                        f.ctl->set({{0, 2500}, {1, 3000}});
                                                        fault(f);
                                                        f.ctl->auto_();
                                                      },
                                                      {}},
                                         HandBackPath{"lapse",
                                                      [](ControllerTest& f, auto fault) {
                                                        f.start();
                                                        f.ctl->set({{0, 2500}, {1, 3000}});
                                                        fault(f);
                                                        f.clock.advance(7.0);
                                                        f.tick();
                                                      },
                                                      {LAPSE_LINE}},
                                         HandBackPath{"temperature_lost",
                                                      [](ControllerTest& f, auto fault) {
                                                        f.start();
                                                        f.ctl->set({{0, 2500}, {1, 3000}});
                                                        f.tick();
                                                        fault(f);
                                                        f.drv.removeKey("TCDX");
                                                        f.tick();
                                                      },
                                                      {TEMP_LOST_LINE}},
                                         HandBackPath{"set_leaving_manual",
                                                      [](ControllerTest& f, auto fault) {
                                                        f.start();
                                                        f.ctl->set({{0, 2500}, {1, 3000}});
                                                        fault(f);
                                                        f.ctl->set({{1, 0}});
                                                      },
                                                      {}},
                                         HandBackPath{"set_naming_the_fan_while_automatic",
                                                      [](ControllerTest& f, auto fault) {
                                                        f.start();
                                                        f.drv.setByte(
                                                            "F0md", 1);  // something else forced it
                                                        fault(f);
                                                        f.ctl->set({{0, 0}});
                                                      },
                                                      {}}),
                       ::testing::Values(ModeWriteFault{"refused", failFan0Mode, true},
                                         ModeWriteFault{"answering_success_and_changing_nothing",
                                                        lieFan0Mode, false})),
    [](const auto& tp) {
      return std::string(std::get<0>(tp.param).name) + "_" + std::get<1>(tp.param).name;
    });

TEST_F(ControllerTest, OwedHandBack_IsTriedInManualTicksTooAndEndsWhenTheFanIsBoosted) {
  start();
  ctl->set({{0, 2500}, {1, 3000}});
  drv.failCall("F1md", smc::SMC_CMD_WRITE, platform::kIOReturnError);
  ctl->auto_();
  EXPECT_THAT(logs.lines(),
              ElementsAre("TavrinFanHelper: fans 1 did not return to Auto — retrying"));
  drv.heal();
  // Does not name fan 1, so its hand-back stays owed through the new manual session. The tick
  // re-applies fan 0 first and then tries fan 1, once, as the driver has healed.
  ctl->set({{0, 2000}});
  written();
  tick();
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000", "F1Tg=0", "F1md=0"));
  tick();
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000"));

  // A fan that a set boosts is watched again: its owed hand-back is dropped.
  drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnError);
  ctl->auto_();
  drv.heal();
  // Were the debt kept, the tick would force fan 0 and then undo that with F0Tg=0 and F0md=0.
  ctl->set({{0, 3000}});
  written();
  tick();
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=3000"));
}

TEST_F(ControllerTest, BothFansFailing_AreNamedInOneLine) {
  start();
  ctl->set({{0, 2500}, {1, 3000}});
  // The star makes the writes of every key fail, so both fans are owed at once and share one line,
  // in index order.
  drv.failCall("*", smc::SMC_CMD_WRITE, platform::kIOReturnError);
  ctl->auto_();
  EXPECT_THAT(logs.lines(),
              ElementsAre("TavrinFanHelper: fans 0, 1 did not return to Auto — retrying"));
}

TEST_F(ControllerTest, NotRoot_RetriesNothingAndLogsNothingMore) {
  // Set before start(), because platform() copies the flag when the controller is created.
  root = false;
  drv.failCall("*", smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
  start();
  ctl->set({{0, 2500}});
  ctl->auto_();
  drv.clearCalls();
  // With root, an owed hand-back would show up in each of these ticks.
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
  // Without root, shutdown still tries each fan once, but neither pauses, retries nor logs the
  // failures.
  ctl->shutdownToAuto();
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
  EXPECT_THAT(sleeps, IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// shutdownToAuto with fan 0's mode write failing until the driver heals after the given
// number of pauses (0: it never does).
struct ShutdownCase {
  const char* name;
  // -1 means the failure is not armed at all. 0 can never match, because the pause is recorded
  // before onSleep runs and the count is then at least 1.
  int healAfter;
  std::vector<std::string> writes;
  std::size_t pauses;
  std::vector<std::string> lines;
};

class ShutdownRetryTest : public ControllerTest,
                          public ::testing::WithParamInterface<ShutdownCase> {};

// The first pass writes both fans; then come up to three rounds of a 100 ms pause and a new try of
// the failed fan. Healing at the first pause gives 4 + 2 writes and one pause; a driver that stays
// broken gives 4 + 6 writes, three pauses and the log line. A retry that takes logs nothing, even
// if it is the third.
TEST_P(ShutdownRetryTest, TriesAFailedFanThreeTimes100msApart) {
  start();
  ctl->set({{0, 2500}, {1, 3000}});
  written();
  if (GetParam().healAfter >= 0) failFan0Mode(*this);
  // Runs inside the pause, before the retry that follows it, so healing at pause n lets retry n
  // succeed.
  onSleep = [this] {
    if (static_cast<int>(sleeps.size()) == GetParam().healAfter) drv.heal();
  };
  ctl->shutdownToAuto();
  EXPECT_THAT(written(), ElementsAreArray(GetParam().writes));
  EXPECT_EQ(sleeps.size(), GetParam().pauses);
  for (auto d : sleeps) EXPECT_EQ(d, 100ms);
  EXPECT_THAT(logs.lines(), ElementsAreArray(GetParam().lines));
  // Nothing runs after it: no tick retries anything.
  tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
}

// A retry repeats both of fan 0's writes, the target as well as the mode that failed, and leaves
// fan 1 out.
std::vector<std::string> allAutoThenFan0(int retries) {
  std::vector<std::string> w = ALL_AUTO;
  for (int i = 0; i < retries; ++i) {
    w.push_back("F0Tg=0");
    w.push_back("F0md=0");
  }
  return w;
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ShutdownRetryTest,
    ::testing::Values(ShutdownCase{"answers", -1, ALL_AUTO, 0, {}},
                      ShutdownCase{"heals_after_one_pause", 1, allAutoThenFan0(1), 1, {}},
                      ShutdownCase{"heals_after_three_pauses", 3, allAutoThenFan0(3), 3, {}},
                      ShutdownCase{"never_heals", 0, allAutoThenFan0(3), 3, {FAN0_NOT_RETURNED}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A fan whose mode reads automatic is back, whatever its writes answered: on a machine that
// refuses every write of a fan it holds, or after a failed target write whose mode write took,
// nothing is owed, retried or said.
struct ReadsAutomaticCase {
  const char* name;
  std::function<void(ControllerTest&)> handBack;
  std::vector<std::string> trace;  // the hand-back's reads after its writes
};

void PrintTo(const ReadsAutomaticCase& c, std::ostream* os) {
  *os << c.name;
}

class HandBackReadingAutomatic : public ControllerTest,
                                 public ::testing::WithParamInterface<ReadsAutomaticCase> {};

void refuseEveryFanWrite(ControllerTest& f) {
  for (const char* key : {"F0md", "F0Tg", "F1md", "F1Tg"})
    f.drv.failCall(key, smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
}

TEST_P(HandBackReadingAutomatic, IsDoneAtOnce_NoRetryNoLineNoFurtherCall) {
  GetParam().handBack(*this);
  ASSERT_NE(ctl, nullptr);
  std::vector<std::string> reads;
  for (const auto& call : drv.trace())
    if (call.ends_with(":5") && call[2] == 'm') reads.push_back(call);
  EXPECT_THAT(reads, ElementsAreArray(GetParam().trace));
  drv.clearCalls();
  for (int t = 0; t < 3; ++t) tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
  EXPECT_EQ(timers.live(), 0u) << "nothing owed: no tick";
  EXPECT_THAT(logs.lines(), IsEmpty());
  EXPECT_THAT(sleeps, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, HandBackReadingAutomatic,
    ::testing::Values(
        // The simulator's locked machine: every fan write refused, both fans automatic.
        ReadsAutomaticCase{"start_up_with_every_write_refused",
                           [](ControllerTest& f) {
                             refuseEveryFanWrite(f);
                             f.ctl = openController(f.drv.iokit(), f.platform());
                             f.ctl->start();
                           },
                           {"F0md:5" /* the probe's */, "F0md:5", "F1md:5"}},
        ReadsAutomaticCase{"auto_with_every_write_refused",
                           [](ControllerTest& f) {
                             f.start();
                             f.tick();
                             refuseEveryFanWrite(f);
                             f.drv.clearCalls();
                             f.ctl->auto_();
                           },
                           {"F0md:5", "F1md:5"}},
        ReadsAutomaticCase{"auto_after_control_with_the_target_write_failing",
                           [](ControllerTest& f) {
                             f.start();
                             f.ctl->set({{0, 2500}, {1, 3000}});
                             f.drv.failCall("F0Tg", smc::SMC_CMD_WRITE, platform::kIOReturnError);
                             f.drv.failCall("F1Tg", smc::SMC_CMD_WRITE, platform::kIOReturnError);
                             f.drv.clearCalls();
                             f.ctl->auto_();
                           },
                           {"F0md:5", "F1md:5"}},
        ReadsAutomaticCase{"shutdown_with_every_write_refused",
                           [](ControllerTest& f) {
                             f.start();
                             f.tick();
                             refuseEveryFanWrite(f);
                             f.drv.clearCalls();
                             f.ctl->shutdownToAuto();
                           },
                           {"F0md:5", "F1md:5"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Two terminating signals close together: the second tries again, and says nothing more.
TEST_F(ControllerTest, ShutdownTwice_LogsTheFanThatDidNotReturnOnce) {
  start();
  ctl->set({{0, 2500}, {1, 3000}});
  failFan0Mode(*this);
  ctl->shutdownToAuto();
  written();
  ctl->shutdownToAuto();
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
  EXPECT_THAT(logs.lines(), ElementsAre(FAN0_NOT_RETURNED));
}

// An owed fan is a forced fan: out of control, at the ceiling, its target goes to its maximum
// in each tick, while its hand-back is tried again; below it, only the hand-back.
struct OwedHotCase {
  const char* name;
  void (*fault)(ControllerTest&);
  std::vector<std::string> tickWrites;  // in a tick at 105 °C
};

void PrintTo(const OwedHotCase& c, std::ostream* os) {
  *os << c.name;
}

class OwedFanAtTheCeiling : public ControllerTest,
                            public ::testing::WithParamInterface<OwedHotCase> {};

TEST_P(OwedFanAtTheCeiling, IsDrivenToItsMaximumWhileItsHandBackGoesOn) {
  start();
  ctl->set({{0, 2500}, {1, 3000}});
  GetParam().fault(*this);
  ctl->auto_();
  tick();
  written();
  tick();
  EXPECT_THAT(written(), ElementsAre("F0Tg=0", "F0md=0")) << "below the ceiling: the hand-back";
  setTemp(105.0f);
  for (int t = 0; t < 2; ++t) {
    tick();
    EXPECT_THAT(written(), ElementsAreArray(GetParam().tickWrites));
    EXPECT_EQ(drv.value("F0md"), smc::Bytes{1});
    EXPECT_EQ(drv.value("F0Tg"), smc::floatBytes(6000.0f));
    EXPECT_EQ(drv.value("F1md"), smc::Bytes{0}) << "a fan that is back is left alone";
  }
  EXPECT_FALSE(controlling());
  drv.heal();
  tick();  // the hand-back takes: no maximum once the fan may be automatic
  EXPECT_THAT(written(), ElementsAre("F0Tg=0", "F0md=0"));
  tick();
  EXPECT_THAT(written(), IsEmpty());
  EXPECT_EQ(drv.value("F0md"), smc::Bytes{0});
}

INSTANTIATE_TEST_SUITE_P(
    ModeWrite, OwedFanAtTheCeiling,
    ::testing::Values(OwedHotCase{"refused", failFan0Mode, {"F0Tg=0", "F0md=0", "F0Tg=6000"}},
                      OwedHotCase{"answering_success_and_changing_nothing",
                                  lieFan0Mode,
                                  {"F0Tg=0", "F0md=0", "F0Tg=6000"}}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ControllerTest, OwedFans_ReadTheTemperatureOnlyWhileOneIsStillOwed) {
  start();
  ctl->set({{0, 2500}});
  ctl->auto_();
  drv.clearCalls();
  tick();  // both read back automatic
  EXPECT_THAT(drv.trace(), ElementsAreArray(verifyReads({0, 1})));
}

}  // namespace
}  // namespace tavrin::control::test
