// Why a fan that the daemon is forcing is not forced, as the status document says it.
#include "control/fan_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "controller_fixture.h"
#include "smc/smc_param.h"

namespace tavrin::control::test {
namespace {

using nlohmann::json;
using platform::kern_return_t;

smc::Outcome driverFailed(kern_return_t code) {
  return {smc::Outcome::Failed, code, 0};
}
smc::Outcome answered(std::uint8_t result) {
  return smc::Outcome::ofCall(platform::kIOReturnSuccess, result);
}

TEST(ForcedFanError, NamesTheRefusedWriteOrAnUnwrittenForcingElseTheModeItReads) {
  const struct {
    std::optional<RefusedWrite> refused;
    std::int64_t mode;
    std::optional<std::string> text;
    bool unwritten = false;
  } cases[] = {
      {RefusedWrite{"F0Md", driverFailed(platform::kIOReturnNotPrivileged)}, 0,
       "F0Md write refused: not privileged (0xe00002c1)"},
      {RefusedWrite{"F1md", driverFailed(platform::kIOReturnTimeout)}, 0,
       "F1md write refused: timed out (0xe00002d6)"},
      {RefusedWrite{"F0md", driverFailed(platform::kIOReturnError)}, 0,
       "F0md write refused: general error (0xe00002bc)"},
      {RefusedWrite{"F0Tg", driverFailed(platform::kIOReturnBadArgument)}, 1,
       "F0Tg write refused: bad argument (0xe00002c2)"},
      // A code without a name keeps its number.
      {RefusedWrite{"F0md", driverFailed(static_cast<kern_return_t>(0xE00002CD))}, 0,
       "F0md write refused: driver code 0xe00002cd"},
      {RefusedWrite{"F0md", driverFailed(1)}, 0, "F0md write refused: driver code 0x00000001"},
      {RefusedWrite{"F0Tg", answered(0x86)}, 1, "F0Tg write refused: SMC result 0x86"},
      {RefusedWrite{"F12Tg", answered(0x87)}, 1, "F12Tg write refused: SMC result 0x87"},
      {RefusedWrite{"F0md", answered(smc::SMC_RESULT_KEY_NOT_FOUND)}, 0,
       "F0md write refused: SMC result 0x84"},
      {RefusedWrite{"F0md", answered(0x01)}, 0, "F0md write refused: SMC result 0x01"},
      // The refused write is the more precise fact, whatever the mode reads.
      {RefusedWrite{"F0Md", driverFailed(platform::kIOReturnNotPrivileged)}, fan::MODE_SYSTEM,
       "F0Md write refused: not privileged (0xe00002c1)"},
      {RefusedWrite{"F0md", driverFailed(platform::kIOReturnError)}, 0,
       "F0md write refused: general error (0xe00002bc)", true},
      // Nothing written: the limits could not be read, whatever the mode reads.
      {std::nullopt, fan::MODE_AUTOMATIC, "limits could not be read: nothing written", true},
      {std::nullopt, fan::MODE_MANUAL, "limits could not be read: nothing written", true},
      {std::nullopt, fan::MODE_SYSTEM, "mode taken back by the system"},
      {std::nullopt, fan::MODE_MANUAL, std::nullopt},
      // Writes that took, and the fan still with the firmware.
      {std::nullopt, fan::MODE_AUTOMATIC, "mode still auto after its write answered success"},
      {std::nullopt, 255, std::nullopt},  // unreadable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forcedFanError({c.refused, c.unwritten}, c.mode), c.text)
        << (c.refused ? c.refused->key : "none") << " mode " << c.mode << " unwritten "
        << c.unwritten;
  }
}

TEST(HandBackError, NamesTheRefusedWriteElseTheModeUntilTheFanReadsAutomatic) {
  const RefusedWrite refused{"F0md", driverFailed(platform::kIOReturnError)};
  const struct {
    std::optional<RefusedWrite> refused;
    std::int64_t mode;
    std::optional<std::string> text;
  } cases[] = {
      {refused, fan::MODE_MANUAL,
       "hand-back not taken: F0md write refused: general error (0xe00002bc)"},
      {refused, 255, "hand-back not taken: F0md write refused: general error (0xe00002bc)"},
      {RefusedWrite{"F1Tg", answered(0x86)}, 2,
       "hand-back not taken: F1Tg write refused: SMC result 0x86"},
      // The writes answered success and the fan is still forced.
      {std::nullopt, fan::MODE_MANUAL, "hand-back not taken: mode still manual"},
      {std::nullopt, 255, "hand-back not taken: mode unreadable"},
      {std::nullopt, 2, "hand-back not taken: mode reads 2"},
      // Read back automatic: it has taken, whatever the writes met.
      {refused, fan::MODE_AUTOMATIC, std::nullopt},
      {refused, fan::MODE_SYSTEM, std::nullopt},
      {std::nullopt, fan::MODE_AUTOMATIC, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(handBackError(c.refused, c.mode), c.text) << "mode " << c.mode;
}

// Fan `fan`'s error in the status, null as an empty optional.
std::optional<std::string> errorOf(FanController& ctl, int fan) {
  const json doc = json::parse(ctl.statusJSON(StatusVersion::V2));
  const json& e = doc.at("fans").at(static_cast<std::size_t>(fan)).at("error");
  if (e.is_null()) return std::nullopt;
  return e.get<std::string>();
}

// How the machine meets a request's forcing, and what the status then says of one fan.
struct RefusalCase {
  const char* name;
  DesiredMap request;
  int fan;                                         // the fan whose error is looked at
  std::function<void(ControllerTest&)> refuse;     // before the request, undone by heal()
  std::function<void(ControllerTest&)> meanwhile;  // after the request and after the tick
  std::optional<std::string> atSet, afterTick;     // the fan's error then
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

void nothing(ControllerTest& /*unused*/) {}

class FanErrorTest : public ControllerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(FanErrorTest, IsSetByTheRefusalAndClearedWhenTheForcingWritesTake) {
  const RefusalCase& c = GetParam();
  start();
  c.refuse(*this);
  ctl->set(c.request);
  c.meanwhile(*this);
  EXPECT_EQ(errorOf(*ctl, c.fan), c.atSet);
  EXPECT_EQ(errorOf(*ctl, 1 - c.fan), std::nullopt) << "only the fan it names";
  clock.advance(1.0);
  tick();  // the speeds re-applied meet the same machine
  c.meanwhile(*this);
  EXPECT_EQ(errorOf(*ctl, c.fan), c.afterTick);
  EXPECT_EQ(errorOf(*ctl, 1 - c.fan), std::nullopt);

  drv.heal();
  clock.advance(1.0);
  tick();
  EXPECT_EQ(errorOf(*ctl, c.fan), std::nullopt);
  EXPECT_EQ(drv.value("F" + std::to_string(c.fan) + "md"), smc::Bytes{1});
  EXPECT_TRUE(controlling());
}

const std::string NOT_PRIVILEGED = "F0md write refused: not privileged (0xe00002c1)";

INSTANTIATE_TEST_SUITE_P(
    Failures, FanErrorTest,
    ::testing::Values(
        RefusalCase{"ModeWriteNotPrivileged",
                    {{0, 3000}},
                    0,
                    [](ControllerTest& f) {
                      f.drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
                    },
                    nothing,
                    NOT_PRIVILEGED,
                    NOT_PRIVILEGED},
        RefusalCase{"ModeWriteTimedOut",
                    {{0, 3000}},
                    0,
                    [](ControllerTest& f) {
                      f.drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnTimeout);
                    },
                    nothing,
                    "F0md write refused: timed out (0xe00002d6)",
                    "F0md write refused: timed out (0xe00002d6)"},
        RefusalCase{"TargetWriteAnsweredWithAResultByte",
                    {{1, 3000}},
                    1,
                    [](ControllerTest& f) { f.drv.answerResult("F1Tg", smc::SMC_CMD_WRITE, 0x86); },
                    nothing,
                    "F1Tg write refused: SMC result 0x86",
                    "F1Tg write refused: SMC result 0x86"},
        // The mode is what forces the fan: its refusal is the one named.
        RefusalCase{"BothWritesRefused_TheModeIsNamed",
                    {{0, 3000}, {1, 2000}},
                    0,
                    [](ControllerTest& f) {
                      f.drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnError);
                      f.drv.answerResult("F0Tg", smc::SMC_CMD_WRITE, 0x86);
                    },
                    nothing,
                    "F0md write refused: general error (0xe00002bc)",
                    "F0md write refused: general error (0xe00002bc)"},
        // The writes took; the system put the fan back in its own mode after each of them.
        RefusalCase{"ModeTakenBackByTheSystem",
                    {{0, 3000}},
                    0,
                    nothing,
                    [](ControllerTest& f) { f.drv.setByte("F0md", 3); },
                    "mode taken back by the system",
                    "mode taken back by the system"},
        // Nothing written: the fan cannot be clamped to limits that do not answer.
        RefusalCase{"LimitsUnreadable_NothingWritten",
                    {{0, 3000}},
                    0,
                    [](ControllerTest& f) {
                      f.drv.failCall("F0Mx", smc::SMC_CMD_READ, platform::kIOReturnError);
                    },
                    nothing,
                    std::string(LIMITS_UNREAD),
                    std::string(LIMITS_UNREAD)},
        // The mode write answers success and the fan stays with the firmware.
        RefusalCase{"ModeWriteAnsweringSuccess_StillAuto",
                    {{0, 3000}},
                    0,
                    [](ControllerTest& f) {
                      f.drv.scriptAnswer("F0md", smc::SMC_CMD_WRITE, smc::SMCParam{});
                    },
                    nothing,
                    std::string(STILL_AUTO),
                    std::string(STILL_AUTO)},
        // A fan no request names, forced by the thermal override from its first tick.
        RefusalCase{"RefusedWhileTheOverrideForcesIt",
                    {{1, 3000}},
                    0,
                    [](ControllerTest& f) {
                      f.drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
                      f.setTemp(100.0f);
                    },
                    nothing,
                    std::nullopt,
                    NOT_PRIVILEGED}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ControllerTest, FanError_StaysWhileTheForcingWritesNothingAndIsNullForAFanHandedBack) {
  start();
  drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
  ctl->set({{0, 3000}, {1, 2000}});
  drv.heal();
  drv.removeKey("F0Mx");  // no limit to clamp to: the ticks write nothing to fan 0
  clock.advance(1.0);
  tick();
  EXPECT_EQ(errorOf(*ctl, 0), NOT_PRIVILEGED);
  // A request that hands fan 0 back: the daemon forces it no more.
  ctl->set({{0, 0}, {1, 2000}});
  EXPECT_EQ(errorOf(*ctl, 0), std::nullopt);
  EXPECT_TRUE(controlling());
}

// Every way out of manual control, after fan 0's mode write was refused.
struct EndCase {
  const char* name;
  std::function<void(ControllerTest&)> end;
  bool takesAgain;  // a request after the end is still served
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class FanErrorEndTest : public ControllerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(FanErrorEndTest, IsClearedWhenControlEnds) {
  const EndCase& c = GetParam();
  start();
  drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
  ctl->set({{0, 3000}, {1, 2000}});
  ASSERT_EQ(errorOf(*ctl, 0), NOT_PRIVILEGED);
  drv.heal();
  c.end(*this);
  EXPECT_FALSE(controlling());
  EXPECT_EQ(errorOf(*ctl, 0), std::nullopt);
  EXPECT_EQ(errorOf(*ctl, 1), std::nullopt);
  if (!c.takesAgain) return;
  // Control taken again by a forcing that writes nothing to fan 0: what the ended session met
  // is not said of the new one, only what this one met.
  drv.removeKey("F0Mx");
  setTemp(50.0f);
  ctl->set({{0, 3000}});
  EXPECT_TRUE(controlling());
  EXPECT_EQ(errorOf(*ctl, 0), std::string(LIMITS_UNREAD));
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, FanErrorEndTest,
    ::testing::Values(EndCase{"Auto", [](ControllerTest& f) { f.ctl->auto_(); }, true},
                      EndCase{"HeartbeatLapse",
                              [](ControllerTest& f) {
                                f.clock.advance(7.0);
                                f.tick();
                              },
                              true},
                      EndCase{"TemperatureLost",
                              [](ControllerTest& f) {
                                f.drv.removeKey("TCDX");
                                f.clock.advance(1.0);
                                f.tick();
                              },
                              true},
                      EndCase{"SetLeavingManual",
                              [](ControllerTest& f) {
                                f.ctl->set({{1, 0}});
                              },
                              true},
                      EndCase{"SystemSleep",
                              [](ControllerTest& f) {
                                f.ctl->willSleep();
                                f.ctl->hasWoken();
                              },
                              true},
                      EndCase{"Shutdown", [](ControllerTest& f) { f.ctl->shutdownToAuto(); },
                              false}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ControllerTest, FanError_AsksTheDriverNothingMoreThanTheStatusReadsAlready) {
  start();
  ctl->statusJSON();
  const auto uncontrolled = drv.trace();
  drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
  ctl->set({{0, 3000}, {1, 3000}});
  drv.setByte("F1md", 3);
  drv.clearCalls();
  const json doc = json::parse(ctl->statusJSON(StatusVersion::V2));
  EXPECT_EQ(doc["fans"][0]["error"], NOT_PRIVILEGED);
  EXPECT_EQ(doc["fans"][1]["error"], "mode taken back by the system");
  EXPECT_EQ(drv.trace(), uncontrolled);
}

// A fan whose hand-back is owed is still forced: its error says why it is not back, until a
// read finds it automatic.
struct OwedErrorCase {
  const char* name;
  std::function<void(ControllerTest&)> fault;
  std::string afterAuto, afterTick;
};

void PrintTo(const OwedErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class OwedFanError : public ControllerTest, public ::testing::WithParamInterface<OwedErrorCase> {};

TEST_P(OwedFanError, SaysTheHandBackIsNotTakenUntilTheFanReadsAutomatic) {
  const OwedErrorCase& c = GetParam();
  start();
  ctl->set({{0, 3000}, {1, 2000}});
  c.fault(*this);
  ctl->auto_();
  EXPECT_FALSE(controlling());
  EXPECT_EQ(errorOf(*ctl, 0), c.afterAuto);
  EXPECT_EQ(errorOf(*ctl, 1), std::nullopt);
  tick();
  EXPECT_EQ(errorOf(*ctl, 0), c.afterTick);
  drv.heal();
  tick();
  tick();
  EXPECT_EQ(drv.value("F0md"), smc::Bytes{0});
  EXPECT_EQ(errorOf(*ctl, 0), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    ModeWrite, OwedFanError,
    ::testing::Values(
        OwedErrorCase{"Refused",
                      [](ControllerTest& f) {
                        f.drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnError);
                      },
                      "hand-back not taken: F0md write refused: general error (0xe00002bc)",
                      "hand-back not taken: F0md write refused: general error (0xe00002bc)"},
        // Not yet read back after /auto, the status's own reading of the mode says it.
        OwedErrorCase{"AnsweringSuccessAndChangingNothing",
                      [](ControllerTest& f) {
                        f.drv.scriptAnswer("F0md", smc::SMC_CMD_WRITE, smc::SMCParam{});
                      },
                      "hand-back not taken: mode still manual",
                      "hand-back not taken: mode still manual"}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace tavrin::control::test
