/*
 * Runs a FanController against a scripted fake driver and checks the exact driver calls it makes,
 * in order. Most tests call start(), which drops the calls of construction, then give a command or
 * fire the timer with tick() and compare the result. written() also clears the recorded calls, so
 * each look covers only what happened since the last one. It shows writes alone; where reads
 * matter too, the tests look at drv.trace(). Clock, timers, log and pauses come from the fixture,
 * so nothing waits on real time.
 */
#include "control/fan_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "controller_fixture.h"
#include "smc/smc_param.h"

namespace tavrin::control::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Opens the controller directly, because start() would clear the very writes checked here. The
// match is exact: four writes, none repeated.
TEST_F(ControllerTest, Create_ReturnsEveryFanToAutomaticOnce) {
  ctl = openController(drv.iokit(), platform());
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->fanCount(), 2);
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
  EXPECT_FALSE(controlling());
}

TEST_F(ControllerTest, Create_RefusesAMachineWithoutFansAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeDriver&)> script;
  };
  const Case cases[] = {
      {"zero fans", [](testing::FakeDriver& d) { d.setByte("FNum", 0); }},
      {"unreadable fan count", [](testing::FakeDriver& d) { d.removeKey("FNum"); }},
      {"no driver connection",
       [](testing::FakeDriver& d) { d.setOpenReturn(platform::kIOReturnNotPrivileged); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeDriver d;
    // Each case starts from a machine with two fans, and its script then spoils one thing.
    d.setByte("FNum", 2);
    d.setByte("F0md", 0);
    c.script(d);
    EXPECT_EQ(openController(d.iokit(), platform()), nullptr);
    EXPECT_THAT(d.writes(), IsEmpty());
  }
}

// A predecessor killed with both fans forced; the driver fails the start-up's reads of the fans'
// keys for a while, or for good.
TEST_F(ControllerTest, Open_DecidesTheFansKeysOnlyFromDefiniteAnswers) {
  struct Case {
    const char* name;
    const char* failing;  // whose key information fails
    // Counted in recorded pauses: with 10, the driver heals during the tenth pause and open() must
    // succeed without an eleventh. The count of pauses never equals -1, so that case never heals.
    int healAfter;        // pauses; -1: never
    bool opened;
  };
  const Case cases[] = {
      {"mode probe fails once: hands back through the lower-case keys", "F0md", 1, true},
      {"fan count fails ten times", "FNum", 10, true},
      {"mode probe fails for good: refused, nothing written", "F0md", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeDriver d;
    d.setByte("FNum", 2);
    for (int i = 0; i < 2; ++i) {
      d.addFan(i, 1200, 6000, 3000);
      d.setByte("F" + std::to_string(i) + "md", 1);
      d.setFloat("F" + std::to_string(i) + "Tg", 3000);
    }
    d.failCall(c.failing, smc::SMC_CMD_KEY_INFO, platform::kIOReturnTimeout);
    // The fixture's list is shared by all cases, and both the healing and the expected counts
    // start from zero.
    sleeps.clear();
    onSleep = [&] {
      if (static_cast<int>(sleeps.size()) == c.healAfter) d.heal();
    };
    auto made = FanController::open(d.iokit(), platform());
    // The callback refers to this round's driver and case, so it must not outlive them.
    onSleep = nullptr;
    const auto* refused = std::get_if<FanController::Refusal>(&made);
    ASSERT_EQ(refused == nullptr, c.opened);
    if (refused != nullptr) {
      EXPECT_EQ(*refused, FanController::Refusal::KeysUnread);
      // With the driver still failing, open() gives up after 50 pauses.
      EXPECT_EQ(sleeps.size(), 50u);
      EXPECT_THAT(d.writes(), IsEmpty());
      continue;
    }
    EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(c.healAfter));
    for (int i = 0; i < 2; ++i) {
      // Both fans began at mode 1 and target 3000, so zeros here show that the hand-back reached
      // the right keys.
      EXPECT_EQ(d.value("F" + std::to_string(i) + "md"), smc::Bytes{0});
      EXPECT_EQ(d.value("F" + std::to_string(i) + "Tg"), smc::floatBytes(0));
    }
  }
}

// Looks at the variant itself, since openController() turns every refusal into the same null
// pointer.
TEST_F(ControllerTest, Open_TellsNoFansFromNoDriver) {
  testing::FakeDriver none;
  none.setNoService();
  auto made = FanController::open(none.iokit(), platform());
  ASSERT_TRUE(std::holds_alternative<FanController::Refusal>(made));
  EXPECT_EQ(std::get<FanController::Refusal>(made), FanController::Refusal::NoDriver);
  drv.setByte("FNum", 0);
  made = FanController::open(drv.iokit(), platform());
  ASSERT_TRUE(std::holds_alternative<FanController::Refusal>(made));
  EXPECT_EQ(std::get<FanController::Refusal>(made), FanController::Refusal::NoFans);
}

// Fan 1's keys are still there from the fixture; the count alone keeps it from being written.
TEST_F(ControllerTest, Create_AcceptsASingleFan) {
  drv.setByte("FNum", 1);
  ctl = openController(drv.iokit(), platform());
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(ctl->fanCount(), 1);
  EXPECT_THAT(written(), ElementsAre("F0Tg=0", "F0md=0"));
}

// Every fan goes back, fan by fan, target then mode, and one that fails does not stop the rest.
TEST_F(ControllerTest, Create_ThreeFans_HandsBackFanByFanAndGoesOnPastAFailingOne) {
  drv.setByte("FNum", 3);
  // Takes away the fixture's lower-case mode keys, leaving only the "Md" spelling to be found.
  for (int i = 0; i < 2; ++i) drv.removeKey("F" + std::to_string(i) + "md");
  for (int i = 0; i < 3; ++i) drv.addFan(i, 1000, 5000, 1000, "Md");
  drv.removeKey("F1Tg");   // a fan whose target is gone
  drv.setByte("F1Md", 1);  // left forced: its failed hand-back is owed
  drv.failCall("F1Md", smc::SMC_CMD_WRITE, platform::kIOReturnError);
  ctl = openController(drv.iokit(), platform());
  ASSERT_NE(ctl, nullptr);
  // The fake driver records attempts, so fan 1's two writes appear although neither takes effect.
  EXPECT_THAT(written(), ElementsAre("F0Tg=0", "F0Md=0", "F1Tg=0", "F1Md=0", "F2Tg=0", "F2Md=0"));
  EXPECT_EQ(drv.value("F2Md"), smc::Bytes{0});
  EXPECT_EQ(drv.value("F1Md"), smc::Bytes{1});
  EXPECT_THAT(logs.lines(),
              ElementsAre("TavrinFanHelper: fans 1 did not return to Auto \u2014 retrying"));
}

TEST_F(ControllerTest, HandBackOfEveryFan_CountsTheFansOfConstructionOnly) {
  start();
  // Raised after construction: a hand-back that read the count again would go on to fans 2 to 4.
  drv.setByte("FNum", 5);
  ctl->auto_();
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
  EXPECT_EQ(ctl->fanCount(), 2);
}

// What one set writes at once, and whether it takes manual control.
struct SetCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  DesiredMap request;
  std::vector<std::string> writes;
  bool controlling;
};

class SetTest : public ControllerTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetTest, WritesAcceptedEntriesAndTakesControlOnlyWhenItBoosts) {
  start();
  ctl->set(GetParam().request);
  EXPECT_THAT(written(), ElementsAreArray(GetParam().writes));
  EXPECT_EQ(controlling(), GetParam().controlling);
}

// Anything at or below zero means automatic, minus infinity included, and is written target first,
// then mode. A boost is written mode first and limited to the fan's maximum: 9000 becomes 6000 on
// fan 0, infinity 5000 on fan 1. Not-a-number takes the maximum as well, so an unusable speed
// cools rather than slows. Entries for fans that do not exist write nothing and do not take
// control.
INSTANTIATE_TEST_SUITE_P(
    Requests, SetTest,
    ::testing::Values(SetCase{"boost", {{0, 2500}}, {"F0md=1", "F0Tg=2500"}, true},
                      SetCase{"clamped", {{0, 9000}}, {"F0md=1", "F0Tg=6000"}, true},
                      SetCase{"auto_and_boost",
                              {{0, 0}, {1, 3000}},
                              {"F0Tg=0", "F0md=0", "F1md=1", "F1Tg=3000"},
                              true},
                      SetCase{"negative", {{0, -5}}, {"F0Tg=0", "F0md=0"}, false},
                      SetCase{"minus_zero", {{1, -0.0f}}, {"F1Tg=0", "F1md=0"}, false},
                      SetCase{"minus_infinity", {{1, -INF}}, {"F1Tg=0", "F1md=0"}, false},
                      SetCase{"plus_infinity", {{1, INF}}, {"F1md=1", "F1Tg=5000"}, true},
                      SetCase{"not_a_number", {{0, NaN}}, {"F0md=1", "F0Tg=6000"}, true},
                      SetCase{"index_too_high", {{2, 2000}, {5, 2000}}, {}, false},
                      SetCase{"index_negative", {{-1, 2000}}, {}, false}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ControllerTest, Set_ReplacesTheEarlierRequestWithoutRevertingItsFans) {
  start();
  ctl->set({{0, 2500}});
  ctl->set({{1, 2000}});
  // Discards the writes of both requests, so that the next look shows the tick's alone.
  written();
  tick();
  // Fan 0 keeps its forced target but is no longer re-applied.
  EXPECT_THAT(written(), ElementsAre("F1md=1", "F1Tg=2000"));
  EXPECT_EQ(smc::toFloat(drv.value("F0Tg")), 2500.0f);
}

TEST_F(ControllerTest, Set_KeepsTheRequestedSpeedNotTheClampedOne) {
  start();
  ctl->set({{0, 9000}});
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=6000"));
  drv.setFloat("F0Mx", 8000);  // the fan's limit moves; the request still stands
  // Had the clamped 6000 been stored, this tick would write 6000 again. It also shows that the
  // limit is read anew rather than kept from construction.
  tick();
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=8000"));
}

TEST_F(ControllerTest, Heartbeat_WhileAutomatic_NeverTakesControl) {
  start();
  ctl->heartbeat();
  tick();
  // start() cleared the recorded calls, but the check of the construction's hand-back is still due
  // on the first tick. It only reads.
  EXPECT_THAT(drv.trace(), ElementsAreArray(verifyReads({0, 1})));  // the start-up hand-back
  EXPECT_FALSE(controlling());
}

TEST_F(ControllerTest, Auto_RevertsEveryFanEvenWhenAlreadyAutomaticAndStopsReapplying) {
  start();
  ctl->auto_();
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
  ctl->set({{0, 2500}, {1, 0}});
  ctl->auto_();
  EXPECT_FALSE(controlling());
  drv.clearCalls();
  // The first tick after a hand-back reads each fan's mode once. Both answer automatic, so the
  // second tick makes no driver call at all.
  tick();
  EXPECT_THAT(drv.trace(), ElementsAreArray(verifyReads({0, 1})));
  drv.clearCalls();
  tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
}

TEST_F(ControllerTest, AfterShutdownToAuto_CommandsChangeAndWriteNothing) {
  start();
  ctl->set({{0, 2500}});
  written();
  ctl->shutdownToAuto();
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));

  // One boost and one return to automatic, as either kind must be ignored. The empty trace rules
  // out reads too: unlike after auto_(), no verification follows on the tick.
  ctl->set({{0, 3000}, {1, 0}});
  ctl->heartbeat();
  ctl->auto_();
  tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
  EXPECT_FALSE(controlling());
  drv.clearCalls();
  // A second termination signal still hands the fans back.
  ctl->shutdownToAuto();
  EXPECT_THAT(written(), ElementsAreArray(ALL_AUTO));
}

TEST_F(ControllerTest, CommandsFromManyThreads_RunOneAtATime) {
  start();
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int n = 0; n < 50; ++n) {
        // Adding the thread's number staggers the commands, so in any given round the four threads
        // each run a different one.
        switch ((t + n) % 4) {
          case 0:
            // Speeds run from 2000 to 2049, inside both fans' limits, so clamping plays no part.
            ctl->set({{t % 2, 2000.0f + static_cast<float>(n)}});
            break;
          case 1:
            ctl->heartbeat();
            break;
          case 2:
            EXPECT_NE(ctl->statusJSON(), "{}");
            break;
          default:
            tick();
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  // Each boost's two writes stay together: nothing ran in between.
  const auto w = written();
  for (std::size_t i = 0; i < w.size(); ++i) {
    // A tick re-applies a boost with the same pair of writes, so this holds whichever of the two
    // made it. Only the key is compared, since the speed varies.
    if (w[i] == "F0md=1") {
      ASSERT_LT(i + 1, w.size());
      EXPECT_EQ(w[i + 1].rfind("F0Tg=", 0), 0u) << i;
    }
  }
}

TEST_F(ControllerTest, DroppingTheController_StopsItsTimer) {
  start();
  ASSERT_EQ(timers.live(), 1u);
  // The calls are not cleared after this, so the empty trace below also shows that destruction
  // itself hands nothing back; that takes shutdownToAuto() or auto_().
  ctl.reset();
  EXPECT_EQ(timers.live(), 0u);
  tick();  // nothing is left to fire
  EXPECT_THAT(drv.trace(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::control::test
