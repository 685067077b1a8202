#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "controller_fixture.h"
#include "smc/smc_param.h"

namespace tavrin::control::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

const std::vector<std::string> BOTH_AT_MAX{"F0md=1", "F0Tg=6000", "F1md=1", "F1Tg=5000"};

TEST_F(ControllerTest, Start_MakesOneSecondTimerOnTheControllersQueue) {
  start();
  const auto made = timers.made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].queueLabel, "tavrin.fanhelper");
  EXPECT_EQ(made[0].first, std::chrono::seconds(1));
  EXPECT_EQ(made[0].interval, std::chrono::seconds(1));
}

TEST_F(ControllerTest, TickWhileAutomatic_TouchesNoKeyHoweverHot) {
  setTemp(120.0f);
  drv.setFloat("TCHP", 110.0f);
  start();
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
}

// The seconds since the last heartbeat at the tick, and whether that tick reverts.
struct LapseCase {
  const char* name;
  double sinceBeat;
  bool reverts;
};

class LapseTest : public ControllerTest, public ::testing::WithParamInterface<LapseCase> {};

TEST_P(LapseTest, RevertsOnlyStrictlyAboveSixSeconds) {
  start();
  ctl->set({{0, 2000}});
  written();
  clock.set(T0 + GetParam().sinceBeat);
  tick();
  if (GetParam().reverts) {
    EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
    EXPECT_THAT(logs.lines(), ElementsAre(LAPSE_LINE));
    EXPECT_FALSE(controlling());
  } else {
    EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000"));
    EXPECT_THAT(logs.lines(), IsEmpty());
    EXPECT_TRUE(controlling());
  }
}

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
    ASSERT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000")) << "second " << second;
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
  ctl->set({{0, 2000}});
  written();
  setTemp(GetParam().celsius);
  tick();
  if (GetParam().override) {
    EXPECT_THAT(written(), ElementsAreArray(BOTH_AT_MAX));
  } else {
    EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000"));
  }
  EXPECT_TRUE(controlling());
}

INSTANTIATE_TEST_SUITE_P(Hottest, ThermalTest,
                         ::testing::Values(HeatCase{"below", 99.9f, false},
                                           HeatCase{"at_ceiling", 100.0f, true},
                                           HeatCase{"above", 120.0f, true},
                                           // Not a plausible reading: no sensor counts.
                                           HeatCase{"implausible", 150.0f, false}),
                         [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ControllerTest, Override_LeavesTheRequestSoTheNextCoolTickReappliesIt) {
  start();
  ctl->set({{0, 2000}});
  setTemp(100.0f);
  tick();
  written();
  setTemp(99.0f);
  tick();
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000"));
  // Fan 1 was not requested: it keeps the maximum target the override gave it.
  EXPECT_EQ(smc::toFloat(drv.value("F1Tg")), 5000.0f);
}

TEST_F(ControllerTest, OverrideAndLapseInOneTick_OnlyRevert) {
  start();
  ctl->set({{0, 2000}});
  written();
  setTemp(110.0f);
  clock.advance(6.5);
  tick();
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
  EXPECT_THAT(logs.lines(), ElementsAre(LAPSE_LINE));
}

// The override hands a fan without a usable maximum back to the firmware: boosting it
// towards -1 would write its minimum.
struct MaxCase {
  const char* name;
  std::function<void(testing::FakeDriver&)> script;
};

class UnusableMaxTest : public ControllerTest, public ::testing::WithParamInterface<MaxCase> {};

TEST_P(UnusableMaxTest, OverrideReturnsThatFanToAutomatic) {
  start();
  ctl->set({{0, 2000}, {1, 3000}});
  GetParam().script(drv);
  setTemp(100.0f);
  written();
  tick();
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=6000", "F1Tg=0", "F1md=0"));
  EXPECT_TRUE(controlling());
}

INSTANTIATE_TEST_SUITE_P(
    FanOneMaximum, UnusableMaxTest,
    ::testing::Values(MaxCase{"unreadable", [](testing::FakeDriver& d) { d.removeKey("F1Mx"); }},
                      MaxCase{"short",
                              [](testing::FakeDriver& d) {
                                d.setKey("F1Mx", {0x00, 0x40}, 2);
                              }},
                      MaxCase{"zero", [](testing::FakeDriver& d) { d.setFloat("F1Mx", 0.0f); }},
                      MaxCase{"negative",
                              [](testing::FakeDriver& d) { d.setFloat("F1Mx", -100.0f); }},
                      MaxCase{"not_a_number",
                              [](testing::FakeDriver& d) {
                                d.setFloat("F1Mx", std::numeric_limits<float>::quiet_NaN());
                              }}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ControllerTest, HandedBackFans_AreRevertedAgainOnlyWhenTheirModeIsNotAutomatic) {
  start();
  ctl->set({{0, 0}, {1, 3000}});
  written();
  tick();
  EXPECT_THAT(written(), ElementsAre("F1md=1", "F1Tg=3000"));

  drv.setByte("F0md", 1);  // something forced fan 0 again
  tick();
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
