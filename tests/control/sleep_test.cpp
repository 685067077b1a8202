// The system's sleep: what is forced goes back to the firmware before the system sleeps, and
// nothing is forced again after it wakes. And why control ended, as the status says it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "smc/smc_param.h"

namespace tavrin::control::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Matched whole, so a change to the logged wording has to be made here too. It is expected only
// where the sleep ends a session.
const std::string SLEEP_LINE = "TavrinFanHelper: system going to sleep — reverted to Auto";

// The write answers success and the key keeps its value, as a driver that lies does.
void lieFan0Mode(ControllerTest& f) {
  // Only writes of F0md are scripted. Reads still give the value the key holds, which is how a
  // later tick finds the fan forced.
  f.drv.scriptAnswer("F0md", smc::SMC_CMD_WRITE, smc::SMCParam{});
}

// Asks for version 2, because version 1 has no such member. In control the member is JSON null,
// which the tests compare with nullptr. The call itself reads fans and sensors, and those reads
// land in the driver's trace.
json endedBy(ControllerTest& t) {
  return json::parse(t.ctl->statusJSON(StatusVersion::V2))["endedBy"];
}

// Here the write reports its error. It stays in force until heal(), so the places of both calls
// decide which command fails.
void failFan0Mode(ControllerTest& f) {
  f.drv.failCall("F0md", smc::SMC_CMD_WRITE, platform::kIOReturnError);
}

// The state the system finds the daemon in when it says "will sleep".
struct SleepCase {
  // Becomes the last part of the test's name, so GoogleTest needs it unique and made of letters,
  // digits and underscores.
  const char* name;
  std::function<void(ControllerTest&)> before;  // after start()
  std::vector<std::string> writes;              // of willSleep
  std::vector<std::string> lines;               // logged by it
  bool controllingAfter;
  // Cases that leave it out expect success. It is false where the mode write still fails during
  // the sleep and F0md stays forced.
  bool fan0Back = true;  // fan 0 reads automatic before the system may sleep
};

class WillSleep : public ControllerTest, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(WillSleep, HandsBackWhatIsForcedOrOwed_OneTryEach_OrDoesNothing) {
  const SleepCase& c = GetParam();
  start();
  c.before(*this);
  written();
  const auto linesBefore = logs.lines();
  ctl->willSleep();
  EXPECT_THAT(written(), ElementsAreArray(c.writes));
  auto lines = logs.lines();
  // Lines logged while reaching the state come first; cutting as many as there were leaves those
  // of willSleep().
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore.size()));
  EXPECT_THAT(lines, ElementsAreArray(c.lines));
  EXPECT_THAT(sleeps, IsEmpty()) << "no pause: the system waits for the answer";
  EXPECT_EQ(controlling(), c.controllingAfter);
  if (c.fan0Back) {
    EXPECT_EQ(drv.value("F0md"), smc::Bytes{0});
  }
}

// The log line follows the session, the writes follow the fans: the two owed cases write fan 0
// back and log nothing, the three in control write ALL_AUTO and log. A hand-back that only waits
// to be verified leads to no write.
INSTANTIATE_TEST_SUITE_P(
    States, WillSleep,
    ::testing::Values(SleepCase{"automatic", [](ControllerTest& f) { f.tick(); }, {}, {}, false},
                      SleepCase{"automatic_with_a_hand_back_still_to_verify",
                                [](ControllerTest& f) { f.ctl->auto_(); },
                                {},
                                {},
                                false},
                      SleepCase{"manual",
                                [](ControllerTest& f) {
                                  f.ctl->set({{0, 2500}, {1, 3000}});
                                },
                                ALL_AUTO,
                                {SLEEP_LINE},
                                false},
                      SleepCase{"override",
                                [](ControllerTest& f) {
                                  f.ctl->set({{0, 2500}});
                                  // The new reading changes nothing by itself; the tick sees it
                                  // and starts the override.
                                  f.setTemp(101.0f);
                                  f.tick();
                                },
                                ALL_AUTO,
                                {SLEEP_LINE},
                                false},
                      // No session to end: the owed fan goes back, nothing is said.
                      SleepCase{"hand_back_owed",
                                [](ControllerTest& f) {
                                  f.ctl->set({{0, 2500}});
                                  // Installed after the set, so that fan 0 really is forced, and
                                  // before auto_(), whose write of F0md then fails. Fan 1 goes
                                  // back, so fan 0 alone is owed; healing the driver lets the
                                  // sleep's one try succeed.
                                  failFan0Mode(f);
                                  f.ctl->auto_();
                                  f.drv.heal();
                                },
                                ControllerTest::handBackOf(0),
                                {},
                                false},
                      SleepCase{"hand_back_read_back_forced",
                                [](ControllerTest& f) {
                                  f.ctl->set({{0, 2500}});
                                  lieFan0Mode(f);
                                  f.ctl->auto_();
                                  // The write of auto_() was answered with success; the read-back
                                  // on this tick shows F0md still at 1.
                                  f.tick();
                                  f.drv.heal();
                                },
                                ControllerTest::handBackOf(0),
                                {},
                                false},
                      SleepCase{"mode_write_failing",
                                [](ControllerTest& f) {
                                  f.ctl->set({{0, 2500}, {1, 3000}});
                                  // Not healed: the sleep tries fan 0 once, fails and logs that
                                  // too. Control ends all the same, with the fan still forced.
                                  failFan0Mode(f);
                                },
                                ALL_AUTO,
                                {SLEEP_LINE, FAN0_RETRYING},
                                false,
                                false}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Without root no write has forced a fan, so the sleep makes no driver call and logs nothing. The
// set still counts as control, and the sleep does not end it.
TEST_F(ControllerTest, WillSleep_NotRoot_ChangesNothing) {
  root = false;
  // Refuses writes of every key from before start(), so the start-up's own writes fail as well.
  drv.failCall("*", smc::SMC_CMD_WRITE, platform::kIOReturnNotPrivileged);
  start();
  ctl->set({{0, 2500}});
  // Empties the trace too, so the check below covers reads as well as writes.
  written();
  ctl->willSleep();
  EXPECT_THAT(drv.trace(), IsEmpty());
  EXPECT_THAT(logs.lines(), IsEmpty());
  EXPECT_TRUE(controlling());
}

TEST_F(ControllerTest, AfterTheWake_NothingIsForcedAgainUntilASetTakesControl) {
  start();
  ctl->set({{0, 2500}, {1, 3000}});
  // In force for the sleep's hand-back and healed before the wake, so fan 0 is the one fan left
  // owed.
  failFan0Mode(*this);
  ctl->willSleep();
  drv.heal();
  ctl->hasWoken();
  ctl->heartbeat();  // a client that beats on does not get control back
  EXPECT_FALSE(controlling());
  EXPECT_EQ(endedBy(*this), "sleep");
  written();
  tick();  // the owed fan is handed back, the other one's hand-back verified
  // A superset, because the same tick also writes fan 0 back.
  EXPECT_THAT(drv.trace(), ::testing::IsSupersetOf(verifyReads({1})));
  EXPECT_THAT(written(), ElementsAreArray(handBackOf(0)));
  tick();
  EXPECT_THAT(drv.trace(), ElementsAreArray(verifyReads({0})));
  ctl->set({{0, 2000}});
  // Mode before target, and nothing for fan 1: the 3000 it had before the sleep does not come
  // back.
  EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2000"));
  EXPECT_TRUE(controlling());
  EXPECT_EQ(endedBy(*this), nullptr);
}

// A tick may verify the sleep's hand-backs before the system sleeps: the wake looks again.
TEST_F(ControllerTest, HasWoken_TheFirstTickAfterTheWakeVerifiesEveryFan) {
  start();
  ctl->set({{0, 2500}, {1, 3000}});
  ctl->willSleep();
  tick();
  // Leaves nothing over from before the wake: what the next tick reads is owed to hasWoken().
  drv.clearCalls();
  ctl->hasWoken();
  // hasWoken() itself asks the driver nothing; it makes the next tick look.
  EXPECT_THAT(drv.trace(), IsEmpty());
  tick();
  EXPECT_THAT(drv.trace(), ElementsAreArray(verifyReads({0, 1})));
  drv.clearCalls();
  tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
}

TEST_F(ControllerTest, HasWoken_WithoutASleepThatEndedControl_DoesNothing) {
  start();
  // Settles the start-up's hand-back. Left unverified, it would make the tick after the wake read
  // the fans, and the trace would not be empty.
  tick();
  drv.clearCalls();
  ctl->willSleep();
  ctl->hasWoken();
  tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
  EXPECT_EQ(endedBy(*this), "start");
}

// Between "will sleep" and the wake no set takes control: the fans it forced would stay forced
// while the system sleeps and nothing watches them.
struct AsleepSetCase {
  const char* name;
  std::function<void(ControllerTest&)> before;   // after start(), before "will sleep"
  std::function<void(ControllerTest&)> between;  // after it, before the set
  bool takes;
};

// GoogleTest finds this through the type's namespace and prints the case's name; without it a
// failure shows raw bytes.
void PrintTo(const AsleepSetCase& c, std::ostream* os) {
  *os << c.name;
}

class SetAroundSleep : public ControllerTest,
                       public ::testing::WithParamInterface<AsleepSetCase> {};

TEST_P(SetAroundSleep, TakesControlOnlyOnceTheSystemIsAwake) {
  const AsleepSetCase& c = GetParam();
  start();
  c.before(*this);
  ctl->willSleep();
  c.between(*this);
  written();
  ctl->set({{0, 2500}, {1, 3000}});
  if (c.takes) {
    EXPECT_THAT(written(), ElementsAre("F0md=1", "F0Tg=2500", "F1md=1", "F1Tg=3000"));
  } else {
    EXPECT_THAT(written(), IsEmpty());
  }
  EXPECT_EQ(controlling(), c.takes);
}

// Both steps are called without a check, and calling an empty std::function throws, so a case with
// nothing to do needs a real function.
const auto NOTHING = [](ControllerTest&) {};

// The last two cases fix the limit for a wake that is not announced: 29.9 s after "will sleep" a
// set is still refused, at exactly 30.0 s it takes control. hasWoken() lifts the refusal without a
// wait.
INSTANTIATE_TEST_SUITE_P(
    Sleep, SetAroundSleep,
    ::testing::Values(AsleepSetCase{"InControlBeforeIt_NotTakenBeforeTheWake",
                                    [](ControllerTest& f) {
                                      f.ctl->set({{0, 2000}});
                                    },
                                    NOTHING, false},
                      AsleepSetCase{"AutomaticBeforeIt_NotTakenBeforeTheWake", NOTHING, NOTHING,
                                    false},
                      AsleepSetCase{"AfterTheWake_Taken", NOTHING,
                                    [](ControllerTest& f) { f.ctl->hasWoken(); }, true},
                      AsleepSetCase{"WakeUnsaid_NotTakenWithin30s", NOTHING,
                                    [](ControllerTest& f) { f.clock.advance(29.9); }, false},
                      AsleepSetCase{"WakeUnsaid_Taken30sLater", NOTHING,
                                    [](ControllerTest& f) { f.clock.advance(30.0); }, true}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST_F(ControllerTest, SetsBeforeTheWake_AreRefusedWithOneLineAndHandBacksStillRun) {
  start();
  ctl->set({{0, 2500}});
  ctl->willSleep();
  written();
  ctl->set({{0, 2500}});
  ctl->set({{1, 3000}});
  // A speed of 0 hands the fan back, so it goes through where the two sets above are refused.
  ctl->set({{0, 0}});
  EXPECT_THAT(written(), ElementsAreArray(handBackOf(0))) << "a hand-back forces nothing";
  const auto lines = logs.lines();
  // Counted, because the sleep's own line is in the log as well. Two sets were refused, yet one
  // line is expected.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "TavrinFanHelper: system going to sleep — no control until it wakes"),
            1);
}

// Why the last session ended, after each way it can end.
struct EndCase {
  const char* name;
  std::function<void(ControllerTest&)> steps;  // after start()
  // JSON and not a string, because in control the member is null.
  json endedBy;
};

class EndedBy : public ControllerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EndedBy, NamesTheLastEndAndIsNullWhileInControl) {
  start();
  GetParam().steps(*this);
  EXPECT_EQ(endedBy(*this), GetParam().endedBy);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, EndedBy,
    ::testing::Values(EndCase{"start", [](ControllerTest&) {}, "start"},
                      EndCase{"in_control",
                              [](ControllerTest& f) {
                                f.ctl->set({{0, 2500}});
                              },
                              nullptr},
                      EndCase{"auto",
                              [](ControllerTest& f) {
                                f.ctl->set({{0, 2500}});
                                f.ctl->auto_();
                              },
                              "auto"},
                      EndCase{"lapse",
                              [](ControllerTest& f) {
                                f.ctl->set({{0, 2500}});
                                // 7 s without a heartbeat is past the 6 s limit. Advancing the
                                // clock ends nothing by itself; the tick notices the lapse.
                                f.clock.advance(7.0);
                                f.tick();
                              },
                              "heartbeat"},
                      EndCase{"temperature_lost",
                              [](ControllerTest& f) {
                                f.ctl->set({{0, 2500}});
                                f.drv.removeKey("TCDX");
                                f.tick();
                              },
                              "temperature"},
                      EndCase{"set_leaving_manual",
                              [](ControllerTest& f) {
                                f.ctl->set({{0, 2500}});
                                // Zero for the one forced fan leaves nothing forced, so the set
                                // ends the session and is named instead of "auto".
                                f.ctl->set({{0, 0}});
                              },
                              "set"},
                      EndCase{"sleep",
                              [](ControllerTest& f) {
                                f.ctl->set({{0, 2500}});
                                f.ctl->willSleep();
                              },
                              "sleep"},
                      // A sleep ends only a session: hand-backs owed before it leave the end
                      // that was named, and with nothing forced nothing is named.
                      EndCase{"sleep_with_only_an_owed_fan",
                              [](ControllerTest& f) {
                                f.ctl->set({{0, 2500}});
                                failFan0Mode(f);
                                // Ends the session although the write of F0md fails, so the later
                                // sleep finds an owed fan but no session.
                                f.ctl->auto_();
                                f.drv.heal();
                                f.ctl->willSleep();
                              },
                              "auto"},
                      EndCase{"sleep_with_nothing_forced",
                              [](ControllerTest& f) { f.ctl->willSleep(); }, "start"},
                      // The client is told why its set took no control.
                      EndCase{"set_refused_before_the_wake",
                              [](ControllerTest& f) {
                                f.ctl->set({{0, 2500}});
                                f.ctl->auto_();
                                f.ctl->willSleep();
                                // The sleep had left "auto" in place; it is this refusal that
                                // changes it to "sleep".
                                f.ctl->set({{0, 2500}});
                              },
                              "sleep"},
                      EndCase{"set_handing_back_before_the_wake",
                              [](ControllerTest& f) {
                                f.ctl->set({{0, 2500}});
                                f.ctl->auto_();
                                f.ctl->willSleep();
                                // It asks for no control, so nothing is refused and "auto" stays.
                                f.ctl->set({{0, 0}});
                              },
                              "auto"},
                      // A set that forces nothing while nothing is in control ends nothing.
                      EndCase{"set_while_automatic",
                              [](ControllerTest& f) {
                                f.ctl->set({{0, 2500}});
                                f.ctl->auto_();
                                f.ctl->set({{1, 0}});
                              },
                              "auto"}),
    [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace tavrin::control::test
