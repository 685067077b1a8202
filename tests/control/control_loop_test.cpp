#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "controller_fixture.h"
#include "smc/smc_param.h"

namespace tavrin::control::test {
namespace {

using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// For each fan the mode is written before the target. The two maxima differ, so a target sent to
// the wrong fan would show.
const std::vector<std::string> BOTH_AT_MAX{"F0md=1", "F0Tg=6000", "F1md=1", "F1Tg=5000"};

TEST_F(ControllerTest, Start_MakesOneSecondTimerOnTheControllersQueue) {
  start();
  const auto made = timers.made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].fromItsQueue);
  EXPECT_EQ(made[0].first, std::chrono::seconds(1));
  EXPECT_EQ(made[0].interval, std::chrono::seconds(1));
}

TEST_F(ControllerTest, TickWhileAutomatic_TouchesNoKeyHoweverHot) {
  setTemp(120.0f);
  drv.setFloat("TCHP", 110.0f);
  start();
  tick();  // verifies the start-up hand-back: each fan's mode, once
  EXPECT_THAT(drv.trace(), ElementsAreArray(verifyReads({0, 1})));
  drv.clearCalls();
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
}

// What a tick under {0: 2000} did: every fan handed back with `line` logged, or the request
// re-applied with nothing logged.
void expectRevertedOrReapplied(ControllerTest& t, bool reverted, const std::string& line) {
  if (reverted) {
    EXPECT_THAT(t.written(), ElementsAreArray(ALL_AUTO));
    EXPECT_THAT(t.logs.lines(), ElementsAre(line));
    EXPECT_FALSE(t.controlling());
  } else {
    EXPECT_THAT(t.written(), ElementsAre("F0md=1", "F0Tg=2000"));
    EXPECT_THAT(t.logs.lines(), IsEmpty());
    EXPECT_TRUE(t.controlling());
  }
}

// The seconds since the last heartbeat at the tick, and whether that tick reverts.
struct LapseCase {
  const char* name;
  double sinceBeat;
  bool reverts;
};

// The fixture supplies the controller and WithParamInterface adds the table row, since
// TestWithParam would bring in a second test base class.
class LapseTest : public ControllerTest, public ::testing::WithParamInterface<LapseCase> {};

TEST_P(LapseTest, RevertsOnlyStrictlyAboveSixSeconds) {
  start();
  ctl->set({{0, 2000}});
  // Drops the writes made by the set itself, which would otherwise be mistaken for those of the
  // tick.
  written();
  // No heartbeat has been sent: the set itself starts the six seconds.
  clock.set(T0 + GetParam().sinceBeat);
  tick();
  expectRevertedOrReapplied(*this, GetParam().reverts, LAPSE_LINE);
}

// nextafter gives the closest double above T0 + 6, which must revert while exactly 6.0 must not.
// This fixes the comparison as strictly greater, without a tolerance.
INSTANTIATE_TEST_SUITE_P(
    SinceBeat, LapseTest,
    ::testing::Values(LapseCase{"one_second", 1.0, false}, LapseCase{"exactly_six", 6.0, false},
                      LapseCase{"just_above_six",
                                std::nextafter(ControllerTest::T0 + 6.0, 2e3) - ControllerTest::T0,
                                true},
                      LapseCase{"six_and_a_half", 6.5, true},
                      // The boot clock keeps counting while the machine sleeps.
                      LapseCase{"after_an_hour_asleep", 3600.0, true}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ControllerTest, Lapse_ReadsTheTemperatureFirstThenRevertsAndLogsOnce) {
  start();
  ctl->set({{0, 2000}});
  drv.clearCalls();
  clock.advance(7.0);
  tick();
  const auto trace = drv.trace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front().substr(0, 4), "TCDX");
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
  clock.advance(1.0);
  tick();
  EXPECT_THAT(drv.trace(), ElementsAreArray(verifyReads({0, 1})));
  drv.clearCalls();
  for (int i = 0; i < 5; ++i) {
    clock.advance(1.0);
    tick();
  }
  EXPECT_THAT(drv.trace(), IsEmpty());
  EXPECT_EQ(logs.lines().size(), 1u);
}

TEST_F(ControllerTest, HeartbeatsEveryTwoSeconds_KeepControlForTenMinutes) {
  start();
  ctl->set({{0, 2000}, {1, 0}});
  written();
  for (int second = 1; second <= 600; ++second) {
    clock.set(T0 + second);
    tick();
    // Fan 1 was requested at 0 and handed back by the set, so ticks have nothing to write for it.
    ASSERT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000")) << "second " << second;
    // Sent after the tick on even seconds, so a tick sees a heartbeat at most two seconds old. The
    // last one falls at 600, which makes 606 exactly six seconds and still in control, and 607 the
    // first tick beyond.
    if (second % 2 == 0) ctl->heartbeat();
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
  // Once the client stops, control lapses at the first tick beyond six seconds.
  for (int second = 601; second <= 606; ++second) {
    clock.set(T0 + second);
    tick();
    ASSERT_THAT(written(), Not(Contains("F0md=0"))) << "second " << second;
  }
  clock.set(T0 + 607);
  tick();
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
  EXPECT_THAT(logs.lines(), ElementsAre(LAPSE_LINE));
}

struct HeatCase {
  const char* name;
  float celsius;
  bool override;
};

class ThermalTest : public ControllerTest, public ::testing::WithParamInterface<HeatCase> {};

TEST_P(ThermalTest, DrivesEveryFanToItsMaximumAtTheCeilingAndAbove) {
  start();
  setTemp(GetParam().celsius);
  ctl->set({{0, 2000}});
  written();
  tick();
  if (GetParam().override) {
    EXPECT_THAT(written(), ElementsAreArray(BOTH_AT_MAX));
  } else {
    EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000"));
  }
  EXPECT_TRUE(controlling());
}

// The ceiling itself counts as too hot. At 150 the reading is discarded, and as no earlier tick of
// this session had a valid one, this is not a lost sensor either: the request is simply applied
// again.
INSTANTIATE_TEST_SUITE_P(Hottest, ThermalTest,
                         ::testing::Values(HeatCase{"below", 99.9f, false},
                                           HeatCase{"at_ceiling", 100.0f, true},
                                           HeatCase{"above", 120.0f, true},
                                           // Not a plausible reading: no sensor counts.
                                           HeatCase{"implausible", 150.0f, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ControllerTest, OverrideEnding_ReappliesTheRequestAndHandsBackEveryOtherFan) {
  start();
  ctl->set({{0, 2000}});
  setTemp(100.0f);
  tick();
  written();
  setTemp(99.0f);
  tick();
  // Fan 1 was not requested: what the override forced goes back to the firmware.
  EXPECT_THAT(written(), ElementsAre("F1Tg=0", "F1md=0", "F0md=1", "F0Tg=2000"));
  EXPECT_EQ(drv.value("F1md"), smc::Bytes{0});
  EXPECT_TRUE(controlling());
  drv.clearCalls();
  tick();  // and its hand-back is verified like any other, once
  EXPECT_THAT(drv.trace(), ::testing::IsSupersetOf(verifyReads({1})));
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000"));
  tick();
  EXPECT_THAT(drv.trace(), Not(Contains("F1md:5")));
}

TEST_F(ControllerTest, OverrideAndLapseInOneTick_OnlyRevert) {
  start();
  ctl->set({{0, 2000}});
  written();
  setTemp(110.0f);
  clock.advance(6.5);
  tick();
  // No write of a maximum and no override line: a tick that reverts must not go on to force the
  // fans it has just handed back.
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
  EXPECT_THAT(logs.lines(), ElementsAre(LAPSE_LINE));
}

// The override hands a fan without usable limits back to the firmware: it cannot be driven
// to a maximum that is not known, nor clamped to a minimum that is not.
struct LimitCase {
  const char* name;
  std::function<void(testing::FakeDriver&)> script;
};

class UnusableLimitsTest : public ControllerTest,
                           public ::testing::WithParamInterface<LimitCase> {};

TEST_P(UnusableLimitsTest, OverrideReturnsThatFanToAutomatic) {
  start();
  ctl->set({{0, 2000}, {1, 3000}});
  // Damaged after the set, so that both fans are under request and the limits fail only when the
  // override needs them.
  GetParam().script(drv);
  setTemp(100.0f);
  written();
  tick();
  // Fan 0 is still driven to its maximum, so one bad fan does not stop the cooling of the other.
  // For the hand-back the order is reversed: the target is cleared first, then the mode.
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=6000", "F1Tg=0", "F1md=0"));
  EXPECT_TRUE(controlling());
}

// NaN needs a check of its own, because a comparison such as "at or below zero" is false for it
// and would let it through as a target.
INSTANTIATE_TEST_SUITE_P(
    FanOneMaximum, UnusableLimitsTest,
    ::testing::Values(LimitCase{"unreadable", [](testing::FakeDriver& d) { d.removeKey("F1Mx"); }},
                      LimitCase{"short",
                                [](testing::FakeDriver& d) {
                                  // Two bytes where a float takes four.
                                  d.setKey("F1Mx", {0x00, 0x40}, 2);
                                }},
                      LimitCase{"zero", [](testing::FakeDriver& d) { d.setFloat("F1Mx", 0.0f); }},
                      LimitCase{"negative",
                                [](testing::FakeDriver& d) { d.setFloat("F1Mx", -100.0f); }},
                      LimitCase{"not_a_number",
                                [](testing::FakeDriver& d) {
                                  d.setFloat("F1Mx", std::numeric_limits<float>::quiet_NaN());
                                }},
                      LimitCase{"infinite",
                                [](testing::FakeDriver& d) {
                                  d.setFloat("F1Mx", std::numeric_limits<float>::infinity());
                                }}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The maximum of fan 1 is still a good 5000 here, yet the fan is handed back: the override needs
// both limits.
INSTANTIATE_TEST_SUITE_P(
    FanOneMinimum, UnusableLimitsTest,
    ::testing::Values(LimitCase{"unreadable", [](testing::FakeDriver& d) { d.removeKey("F1Mn"); }},
                      LimitCase{"negative",
                                [](testing::FakeDriver& d) { d.setFloat("F1Mn", -100.0f); }},
                      LimitCase{"not_a_number",
                                [](testing::FakeDriver& d) {
                                  d.setFloat("F1Mn", std::numeric_limits<float>::quiet_NaN());
                                }}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The override's hand-back of a fan it cannot clamp is owed like any other: one that did not
// take is tried again on the next tick, also once the override is over.
TEST_F(ControllerTest, OverridesFailedHandBackOfAnUnclampableFan_IsTriedAgainOnTheNextTick) {
  start();
  ctl->set({{0, 2000}, {1, 3000}});
  written();
  drv.removeKey("F1Mx");
  drv.failCall("F1md", smc::SMC_CMD_WRITE, platform::kIOReturnError);
  setTemp(100.0f);
  tick();
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=6000", "F1Tg=0", "F1md=0"));
  drv.heal();
  setTemp(50.0f);
  tick();
  // Fan 1 is requested, but cannot be clamped: nothing forces it, and its hand-back is owed.
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000", "F1Tg=0", "F1md=0"));
  EXPECT_EQ(drv.value("F1md"), smc::Bytes{0});
}

TEST_F(ControllerTest, UnclampableRequest_WritesNothingButStaysRequestedUntilTheLimitsAnswer) {
  start();
  drv.failCall("F0Mx", smc::SMC_CMD_READ, platform::kIOReturnError);
  ctl->set({{0, 99999}});
  // Without a readable maximum, 99999 cannot be clamped, and writing it as it stands is no option.
  EXPECT_THAT(written(), IsEmpty());
  EXPECT_TRUE(controlling());  // under the watchdog all the same
  tick();
  EXPECT_THAT(written(), IsEmpty());
  drv.heal();
  tick();
  // No second set was needed: the stored 99999 was tried again on this tick and clamped to 6000.
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=6000"));

  drv.removeKey("F1Mn");
  ctl->set({{1, 1}});
  tick();
  // Covers the set and the tick together. The new request replaced the old one, so fan 0 is no
  // longer written, and fan 1 has no minimum to raise 1 to.
  EXPECT_THAT(written(), IsEmpty());
  EXPECT_EQ(smc::toFloat(drv.value("F1Tg")), 0.0f);
}

// Every sensor the machine has, gone quiet while in control.
struct LostCase {
  const char* name;
  std::function<void(ControllerTest&)> steps;  // after a set of {0: 2000}
  bool reverts;
  std::function<void(ControllerTest&)> beforeSet = [](ControllerTest&) {};
};

class TemperatureLostTest : public ControllerTest,
                            public ::testing::WithParamInterface<LostCase> {};

TEST_P(TemperatureLostTest, RevertsLikeALapseOnlyWhenASensorAnsweredThisSession) {
  start();
  GetParam().beforeSet(*this);
  ctl->set({{0, 2000}});
  GetParam().steps(*this);
  written();
  tick();
  expectRevertedOrReapplied(*this, GetParam().reverts, TEMP_LOST_LINE);
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, TemperatureLostTest,
    ::testing::Values(LostCase{"read_fails_after_a_tick_read_it",
                               [](ControllerTest& f) {
                                 f.tick();
                                 f.drv.failCall("TCDX", smc::SMC_CMD_READ,
                                                platform::kIOReturnError);
                               },
                               true},
                      LostCase{"removed_after_a_tick_read_it",
                               [](ControllerTest& f) {
                                 f.tick();
                                 f.drv.removeKey("TCDX");
                               },
                               true},
                      LostCase{"implausible_after_a_tick_read_it",
                               [](ControllerTest& f) {
                                 f.tick();
                                 f.setTemp(0.0f);
                               },
                               true},
                      // The set that took control read it: the session has seen a sensor.
                      LostCase{"fails_right_after_the_set_that_took_control",
                               [](ControllerTest& f) {
                                 f.drv.failCall("TCDX", smc::SMC_CMD_READ,
                                                platform::kIOReturnError);
                               },
                               true},
                      // A machine whose listed sensors never read: control goes on as requested.
                      LostCase{"never_read", [](ControllerTest& f) { f.tick(); }, false,
                               [](ControllerTest& f) { f.drv.removeKey("TCDX"); }},
                      // Read in an earlier session only: this session has not seen one yet.
                      LostCase{"read_before_the_set_that_took_control",
                               [](ControllerTest& f) {
                                 f.tick();
                                 f.ctl->auto_();
                                 f.drv.removeKey("TCDX");
                                 f.ctl->set({{0, 2000}});
                                 f.tick();
                               },
                               false}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The sensor calls a status makes, no more, and only when the set takes control.
TEST_F(ControllerTest, SetTakingControl_ReadsTheSensorsAsAStatusDoes_ASetInControlDoesNot) {
  auto sensorCalls = [this] {
    std::vector<std::string> out;
    for (const auto& call : drv.trace())
      if (call.starts_with("T")) out.push_back(call);
    drv.clearCalls();
    return out;
  };
  start();
  ctl->statusJSON();
  const auto status = sensorCalls();
  ASSERT_FALSE(status.empty());
  ctl->set({{0, 2000}});
  EXPECT_EQ(sensorCalls(), status);
  ctl->set({{0, 2500}});
  EXPECT_THAT(sensorCalls(), IsEmpty());
}

TEST_F(ControllerTest, TemperatureLostAndLapseInOneTick_LogOnlyTheLapse) {
  start();
  ctl->set({{0, 2000}});
  // Needed so that the sensor has been read once; otherwise its removal would not count as a loss
  // and there would be nothing for the lapse to take precedence over.
  tick();
  drv.removeKey("TCDX");
  clock.advance(7.0);
  written();
  tick();
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
  EXPECT_THAT(logs.lines(), ElementsAre(LAPSE_LINE));
}

bool overriding(FanController& ctl) {
  return json::parse(ctl.statusJSON(StatusVersion::V2)).at("overriding").get<bool>();
}

// The override is the status document's to say, for as long as it lasts; the log says nothing.
TEST_F(ControllerTest, Override_IsSaidByOverridingWhileItLastsAndNeverLogged) {
  start();
  ctl->set({{0, 2000}});
  EXPECT_FALSE(overriding(*ctl)) << "no tick yet";
  const struct {
    float celsius;
    bool overriding;
  } ticks[] = {{50.0f, false}, {101.2f, true}, {104.0f, true}, {100.0f, true},
               {99.3f, false}, {60.0f, false}, {100.0f, true}, {45.0f, false}};
  for (const auto& t : ticks) {
    setTemp(t.celsius);
    tick();
    EXPECT_EQ(overriding(*ctl), t.overriding) << t.celsius;
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// The document rounds the temperature; the override, and "overriding", go by the reading.
TEST_F(ControllerTest, JustBelowTheCeiling_ReadsAs100ButOverridesNothing) {
  const struct {
    float celsius;
    bool overriding;
    std::vector<std::string> writes;  // of the tick
  } cases[] = {
      {99.97f, false, {"F0md=1", "F0Tg=2500"}},
      {100.0f, true, {"F0md=1", "F0Tg=6000", "F1md=1", "F1Tg=5000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.celsius);
    start();
    ctl->set({{0, 2500}});
    setTemp(c.celsius);
    written();
    tick();
    EXPECT_THAT(written(), ElementsAreArray(c.writes));
    const json doc = json::parse(ctl->statusJSON(StatusVersion::V2));
    EXPECT_EQ(doc["overriding"], c.overriding);
    EXPECT_EQ(doc["maxTempC"], 100.0);
    EXPECT_EQ(doc["fans"][0]["target"], c.overriding ? 6000 : 2500);
    EXPECT_EQ(json::parse(ctl->statusJSON())["maxTempC"], 100.0);
    EXPECT_THAT(logs.lines(), IsEmpty());
    ctl.reset();
  }
}

TEST_F(ControllerTest, OverrideEndedByTheLapse_StartsAfreshInTheNextSession) {
  start();
  ctl->set({{0, 2000}});
  setTemp(110.0f);
  tick();
  EXPECT_TRUE(overriding(*ctl));
  clock.advance(7.0);
  tick();
  EXPECT_FALSE(overriding(*ctl)) << "control ended";
  ctl->set({{0, 2000}});
  EXPECT_FALSE(overriding(*ctl)) << "no tick of this session yet";
  tick();
  EXPECT_TRUE(overriding(*ctl));
  EXPECT_THAT(logs.lines(), ElementsAre(LAPSE_LINE));
}

TEST_F(ControllerTest, HandedBackFans_AreRevertedAgainOnlyWhenTheirModeIsNotAutomatic) {
  start();
  ctl->set({{0, 0}, {1, 3000}});
  written();
  tick();
  // Fan 0 reports automatic mode, so it is checked but not written again.
  EXPECT_THAT(written(), ElementsAre("F1md=1", "F1Tg=3000"));

  drv.setByte("F0md", 1);  // something forced fan 0 again
  tick();
  // The requested fan is written first, then the stray one is handed back, without a new set and
  // without ending control.
  EXPECT_THAT(written(), ElementsAre("F1md=1", "F1Tg=3000", "F0Tg=0", "F0md=0"));

  // An unreadable mode is not automatic: the revert is sent again on every tick.
  drv.failCall("F0md", smc::SMC_CMD_READ, platform::kIOReturnError);
  for (int i = 0; i < 2; ++i) {
    tick();
    EXPECT_THAT(written(), ElementsAre("F1md=1", "F1Tg=3000", "F0Tg=0", "F0md=0"));
  }
}

}  // namespace
}  // namespace tavrin::control::test
