// Machines whose system holds the fans in its own mode 3 until the key Ftst asks it to yield.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "controller_fixture.h"
#include "smc/smc_param.h"

namespace tavrin::control::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr platform::kern_return_t REFUSED = platform::kIOReturnError;
// The fans' own writes come first and Ftst=0 last, so the system gets the machine back once each
// fan has been written.
const std::vector<std::string> ALL_BACK{"F0Tg=0", "F0Md=0", "F1Tg=0", "F1Md=0", "Ftst=0"};

// Trace entries begin with the key, as in "Ftst:9". This keeps every kind of call on Ftst, where
// ftstWritten() keeps just the writes.
std::vector<std::string> ftstCalls(const std::vector<std::string>& trace) {
  std::vector<std::string> out;
  std::copy_if(trace.begin(), trace.end(), std::back_inserter(out),
               [](const std::string& call) { return call.starts_with("Ftst"); });
  return out;
}

// The fixture's two fans with upper-case mode keys, held by the system in mode 3, and Ftst.
class ProtectedTest : public ControllerTest {
 public:
  using ControllerTest::clock;
  using ControllerTest::ctl;
  using ControllerTest::drv;
  using ControllerTest::tick;

  // The base constructor has already added the lower-case mode keys, so they have to go before the
  // upper-case ones stand in for them.
  ProtectedTest() {
    for (int i = 0; i < 2; ++i) {
      std::string f = "F" + std::to_string(i);
      drv.removeKey(f + "md");
      drv.setByte(f + "Md", 3);
    }
    drv.setByte("Ftst", 0);
  }

  // After the start-up hand-back and lock the system holds the fans again.
  void start() {
    ControllerTest::start();
    undoModeWrites();
  }

  // What the system does with a manual mode write: refuse it, or undo it a moment later.
  void refuseModeWrites() {
    // Target and Ftst writes still succeed; only the two mode keys refuse, until drv.heal().
    drv.failCall("F0Md", smc::SMC_CMD_WRITE, REFUSED);
    drv.failCall("F1Md", smc::SMC_CMD_WRITE, REFUSED);
  }
  // Changes the values behind the controller's back, so nothing is added to the recorded writes.
  void undoModeWrites() {
    drv.setByte("F0Md", 3);
    drv.setByte("F1Md", 3);
  }
  // Unlike written(), this does not empty the record; a test that needs a fresh start calls
  // written() afterwards.
  std::vector<std::string> ftstWritten() {
    std::vector<std::string> out;
    for (const auto& w : drv.writes())
      if (w.key == "Ftst") out.push_back(describe(w));
    return out;
  }
};

TEST_F(ProtectedTest, Create_HandsEveryFanBackThenLocks_ClearingAKilledDaemonsUnlock) {
  drv.setByte("Ftst", 1);
  ctl = openController(drv.iokit(), platform());
  ASSERT_NE(ctl, nullptr);
  EXPECT_THAT(written(), ElementsAreArray(ALL_BACK));
  EXPECT_EQ(drv.value("Ftst"), smc::Bytes{0});
}

// How the system treats the mode writes of a set {0: 3000} and the ticks that follow.
struct UnlockCase {
  const char* name;
  bool refused;                                  // the system refuses the mode writes
  std::function<void(ProtectedTest&)> afterSet;  // before each of the three ticks
  std::vector<std::string> setWrites;
  std::vector<std::string> firstTickWrites;
  int unlocks;  // Ftst=1 writes over the set and three ticks
};

// GoogleTest picks this up to print a case by its name instead of its raw bytes.
void PrintTo(const UnlockCase& c, std::ostream* os) {
  *os << c.name;
}

class Unlock : public ProtectedTest, public ::testing::WithParamInterface<UnlockCase> {};

TEST_P(Unlock, IsWrittenOnceAndOnlyWhenManualControlDoesNotTake) {
  const UnlockCase& c = GetParam();
  start();
  if (c.refused) refuseModeWrites();
  ctl->set({{0, 3000}});
  EXPECT_THAT(written(), ElementsAreArray(c.setWrites));
  int unlocks = static_cast<int>(std::count(c.setWrites.begin(), c.setWrites.end(), "Ftst=1"));
  for (int t = 0; t < 3; ++t) {
    c.afterSet(*this);
    clock.advance(1.0);
    tick();
    auto w = written();
    if (t == 0) {
      EXPECT_THAT(w, ElementsAreArray(c.firstTickWrites));
    }
    unlocks += static_cast<int>(std::count(w.begin(), w.end(), "Ftst=1"));
  }
  EXPECT_EQ(unlocks, c.unlocks);
}

INSTANTIATE_TEST_SUITE_P(ProtectedMachine, Unlock,
                         ::testing::Values(UnlockCase{"RefusedModeWrite_UnlocksInTheSetItself",
                                                      true,
                                                      [](ProtectedTest&) {},
                                                      {"F0Md=1", "F0Tg=3000", "Ftst=1"},
                                                      {"F0Md=1", "F0Tg=3000"},
                                                      1},
                                           UnlockCase{"UndoneMode_UnlocksOnTheNextTick",
                                                      false,
                                                      [](ProtectedTest& m) { m.undoModeWrites(); },
                                                      {"F0Md=1", "F0Tg=3000"},
                                                      {"Ftst=1", "F0Md=1", "F0Tg=3000"},
                                                      1},
                                           UnlockCase{"ModeThatReadsBackManual_NeverUnlocks",
                                                      false,
                                                      [](ProtectedTest&) {},
                                                      {"F0Md=1", "F0Tg=3000"},
                                                      {"F0Md=1", "F0Tg=3000"},
                                                      0}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ProtectedTest, Unlock_ReadsTheForcedFansModeOnlyUntilItHasUnlocked) {
  start();
  ctl->set({{0, 3000}});
  drv.clearCalls();
  tick();
  EXPECT_THAT(drv.trace(), ::testing::Contains("F0Md:5")) << "the read-back";
  // The first tick read the mode as 1 and went on watching. Now it reads 3, which brings the
  // unlock and ends the read-backs.
  undoModeWrites();
  tick();
  EXPECT_THAT(ftstWritten(), ElementsAre("Ftst=1"));
  drv.clearCalls();
  tick();
  EXPECT_THAT(drv.trace(), ::testing::Not(::testing::Contains("F0Md:5")));
}

TEST_F(ProtectedTest, Unlock_OncePerControlSession_AgainAfterTheFansWentBack) {
  start();
  refuseModeWrites();
  ctl->set({{0, 3000}, {1, 2500}});
  // Both fans' modes are refused on each tick, yet the set's single unlock is not repeated. The
  // clock stands still, so no lapse ends the session.
  for (int t = 0; t < 4; ++t) tick();
  EXPECT_THAT(ftstWritten(), ElementsAre("Ftst=1"));
  written();
  ctl->auto_();
  EXPECT_THAT(ftstWritten(), ElementsAre("Ftst=0"));
  written();
  // The modes are still refused. The lock has closed the earlier session, so this set may unlock
  // anew.
  ctl->set({{1, 2500}});
  tick();
  EXPECT_THAT(ftstWritten(), ElementsAre("Ftst=1"));
}

TEST_F(ProtectedTest, Unlock_RetriesTheModeEachSecondUntilItSticks_WithoutWaitingOnTheQueue) {
  start();
  refuseModeWrites();
  ctl->set({{0, 3000}});
  tick();
  tick();
  // Until here the mode was refused in the set and in two ticks. The third tick simply writes it
  // again, and it takes without a second Ftst=1.
  drv.heal();  // the system has yielded
  tick();
  EXPECT_EQ(drv.value("F0Md"), smc::Bytes{1});
  EXPECT_THAT(ctl->statusJSON(), HasSubstr(R"("mode":"manual")"));
  EXPECT_THAT(ftstWritten(), ElementsAre("Ftst=1"));
}

// The two values answer different questions: "controlling" follows the request, while "mode" shows
// what the fan reads, still 3 here.
TEST_F(ProtectedTest, Status_ShowsTheSystemsModeWhileManualControlHasNotTaken) {
  start();
  refuseModeWrites();
  ctl->set({{0, 3000}});
  const std::string doc = ctl->statusJSON();
  EXPECT_THAT(doc, HasSubstr(R"("index":0)"));
  EXPECT_THAT(doc, HasSubstr(R"("mode":"system")"));
  EXPECT_THAT(doc, HasSubstr(R"("controlling":true)"));
}

TEST_F(ProtectedTest, NotRoot_NeverUnlocks) {
  ControllerPlatform p = platform();
  p.root = [] { return false; };
  ctl = openController(drv.iokit(), p);
  ASSERT_NE(ctl, nullptr);
  ctl->start();
  refuseModeWrites();
  ctl->set({{0, 3000}});
  undoModeWrites();
  tick();
  EXPECT_THAT(ftstWritten(), ElementsAre("Ftst=0")) << "only the start-up lock";
}

// Without root the lock's write fails as every write does, and nothing was unlocked: retrying
// it would keep the daemon ticking for ever.
TEST_F(ProtectedTest, NotRoot_AFailedLockIsNotOwed) {
  root = false;
  drv.setByte("Ftst", 1);
  drv.failCall("Ftst", smc::SMC_CMD_WRITE, REFUSED);
  ControllerTest::start();
  for (int i = 0; i < 3; ++i) tick();
  EXPECT_THAT(ftstWritten(), IsEmpty());
  EXPECT_EQ(timers.live(), 0u) << "nothing owed: the timer stops";
}

TEST_F(ProtectedTest, ThermalOverride_UnlocksWhenItsModeWritesAreRefused) {
  start();
  ctl->set({{0, 3000}});
  written();  // fan 0 took
  refuseModeWrites();
  setTemp(101.0f);
  tick();
  // The override forces fan 1 too, though the request did not name it. The unlock follows fan 0,
  // the first to be refused, and is not repeated for fan 1.
  EXPECT_THAT(written(), ElementsAre("F0Md=1", "F0Tg=6000", "Ftst=1", "F1Md=1", "F1Tg=5000"));
}

// Once asked, the system is asked again only when it has taken the fans back ("Ftst" reads 0
// again, or the last ask failed) while a desired fan does not read manual, and at most once
// every 5 s. The seconds after the set {0: 3000} at which "Ftst" 1 is written.
struct AskAgainCase {
  const char* name;
  std::function<void(ProtectedTest&)> beforeSet;        // the mode writes are refused already
  std::function<void(ProtectedTest&, int)> beforeTick;  // with the tick's second
  std::vector<int> asks;
};

void PrintTo(const AskAgainCase& c, std::ostream* os) {
  *os << c.name;
}

class AskAgain : public ProtectedTest, public ::testing::WithParamInterface<AskAgainCase> {};

// Something else writes "Ftst" 0: the system holds the fans again, in its own mode.
void takenBack(ProtectedTest& m) {
  m.drv.setByte("Ftst", 0);
  m.refuseModeWrites();
  m.undoModeWrites();
}

TEST_P(AskAgain, OnlyWhenTheSystemTookTheFansBack_AtMostEveryFiveSeconds) {
  const AskAgainCase& c = GetParam();
  start();
  refuseModeWrites();
  c.beforeSet(*this);
  ctl->set({{0, 3000}});
  std::vector<int> asks;
  if (!ftstWritten().empty()) asks.push_back(0);
  drv.heal();  // the system yields: the mode writes stick
  for (int second = 1; second <= 11; ++second) {
    drv.clearCalls();
    clock.set(T0 + second);
    c.beforeTick(*this, second);
    tick();
    const auto w = ftstWritten();
    if (std::count(w.begin(), w.end(), "Ftst=1") > 0) asks.push_back(second);
    ctl->heartbeat();
  }
  EXPECT_EQ(asks, c.asks);
  EXPECT_TRUE(controlling());
}

INSTANTIATE_TEST_SUITE_P(
    ProtectedMachine, AskAgain,
    ::testing::Values(
        AskAgainCase{"FansTake_NeverAgain", [](ProtectedTest&) {}, [](ProtectedTest&, int) {}, {0}},
        AskAgainCase{"FtstWrittenZeroOnce_AskedAgainFiveSecondsAfterTheFirst",
                     [](ProtectedTest&) {},
                     [](ProtectedTest& m, int second) {
                       if (second == 2) takenBack(m);
                     },
                     {0, 5}},
        AskAgainCase{"FtstWrittenZeroOnEveryTick_AskedEveryFiveSeconds",
                     [](ProtectedTest&) {},
                     [](ProtectedTest& m, int second) {
                       if (second >= 2) takenBack(m);
                     },
                     {0, 5, 10}},
        AskAgainCase{"UnlockWriteFailsOnce_AskedAgainFiveSecondsLater",
                     [](ProtectedTest& m) { m.drv.failCall("Ftst", smc::SMC_CMD_WRITE, REFUSED); },
                     [](ProtectedTest& m, int second) {
                       // The system holds the fans until it is asked with success.
                       if (second == 1) {
                         m.refuseModeWrites();
                         m.undoModeWrites();
                       }
                     },
                     {0, 5}}),
    [](const auto& p) { return std::string(p.param.name); });

// A lock that did not take is written again on each tick, like a hand-back that did not.
struct LockRetryCase {
  const char* name;
  std::function<void(ProtectedTest&)> handBack;  // with "Ftst" writes failing
};

void PrintTo(const LockRetryCase& c, std::ostream* os) {
  *os << c.name;
}

class LockRetry : public ProtectedTest, public ::testing::WithParamInterface<LockRetryCase> {};

TEST_P(LockRetry, IsWrittenOnEachTickUntilItTakes) {
  GetParam().handBack(*this);
  ASSERT_NE(ctl, nullptr);
  EXPECT_EQ(drv.value("Ftst"), smc::Bytes{1});
  drv.clearCalls();
  tick();
  EXPECT_THAT(ftstWritten(), ElementsAre("Ftst=0")) << "still failing";
  drv.heal();
  drv.clearCalls();
  tick();
  EXPECT_THAT(ftstWritten(), ElementsAre("Ftst=0"));
  EXPECT_EQ(drv.value("Ftst"), smc::Bytes{0});
  drv.clearCalls();
  tick();
  tick();
  EXPECT_THAT(ftstWritten(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(ProtectedMachine, LockRetry,
                         ::testing::Values(LockRetryCase{"StartUpAfterAKilledDaemonsUnlock",
                                                         [](ProtectedTest& m) {
                                                           m.drv.setByte("Ftst", 1);
                                                           m.drv.failCall(
                                                               "Ftst", smc::SMC_CMD_WRITE, REFUSED);
                                                           m.ControllerTest::start();
                                                         }},
                                           LockRetryCase{"Auto",
                                                         [](ProtectedTest& m) {
                                                           m.start();
                                                           m.refuseModeWrites();
                                                           m.ctl->set({{0, 3000}});
                                                           m.drv.heal();
                                                           m.tick();
                                                           m.drv.failCall(
                                                               "Ftst", smc::SMC_CMD_WRITE, REFUSED);
                                                           m.ctl->auto_();
                                                         }}),
                         [](const auto& p) { return std::string(p.param.name); });

// Every return of all fans to automatic gives them back to the system, after their own writes.
struct LockCase {
  const char* name;
  std::function<void(ProtectedTest&)> handBack;
  // The tail of what the hand-back writes; writes before it are allowed.
  std::vector<std::string> lastWrites;
};

void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.name;
}

class Lock : public ProtectedTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(Lock, FollowsTheFansOwnWrites) {
  start();
  refuseModeWrites();
  ctl->set({{0, 3000}, {1, 2500}});
  tick();
  drv.heal();
  tick();
  // The session must really be unlocked here, or the Ftst=0 checked below would prove no change.
  ASSERT_EQ(drv.value("Ftst"), smc::Bytes{1});
  written();
  GetParam().handBack(*this);
  auto w = written();
  // Keeps the iterator arithmetic below from reaching before the start of a shorter list.
  ASSERT_GE(w.size(), GetParam().lastWrites.size());
  EXPECT_THAT(std::vector<std::string>(
                  w.end() - static_cast<std::ptrdiff_t>(GetParam().lastWrites.size()), w.end()),
              ElementsAreArray(GetParam().lastWrites));
  EXPECT_EQ(std::count(w.begin(), w.end(), "Ftst=0"), 1);
  EXPECT_EQ(drv.value("Ftst"), smc::Bytes{0});
}

INSTANTIATE_TEST_SUITE_P(
    ProtectedMachine, Lock,
    ::testing::Values(LockCase{"Auto", [](ProtectedTest& m) { m.ctl->auto_(); }, ALL_BACK},
                      LockCase{"ShutdownToAuto", [](ProtectedTest& m) { m.ctl->shutdownToAuto(); },
                               ALL_BACK},
                      LockCase{"HeartbeatLapse",
                               [](ProtectedTest& m) {
                                 m.clock.advance(7.0);
                                 m.tick();
                               },
                               ALL_BACK},
                      LockCase{"TemperatureLost",
                               [](ProtectedTest& m) {
                                 m.drv.removeKey("TCDX");
                                 m.tick();
                               },
                               ALL_BACK},
                      LockCase{"WillSleep", [](ProtectedTest& m) { m.ctl->willSleep(); }, ALL_BACK},
                      LockCase{"SetThatLeavesManual",
                               [](ProtectedTest& m) {
                                 m.ctl->set({{0, 0}});
                               },
                               ALL_BACK}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ProtectedTest, SetHandingBackSomeFansWhileOthersStayForced_LeavesFtstAlone) {
  start();
  refuseModeWrites();
  ctl->set({{0, 3000}, {1, 2500}});
  drv.heal();
  tick();
  written();
  // Fan 1 stays forced and still needs the system to yield, so Ftst=0 has to wait until the last
  // forced fan goes back.
  ctl->set({{0, 0}, {1, 2500}});
  EXPECT_THAT(written(), ElementsAre("F0Tg=0", "F0Md=0", "F1Md=1", "F1Tg=2500"));
  tick();
  EXPECT_THAT(ftstWritten(), IsEmpty());
}

TEST_F(ProtectedTest, HandedBackFanThatTheSystemHolds_CountsAsAutomatic) {
  start();
  ctl->set({{0, 0}, {1, 2500}});
  // Mode 3 on a handed-back fan is the system's own hold, so the tick leaves it be. Mode 1, set
  // further down, means something has forced it again, and the tick repeats the hand-back after
  // fan 1's writes.
  drv.setByte("F0Md", 3);
  written();
  tick();
  EXPECT_THAT(written(), ElementsAre("F1Md=1", "F1Tg=2500"));
  drv.setByte("F0Md", 1);
  tick();
  EXPECT_THAT(written(), ElementsAre("F1Md=1", "F1Tg=2500", "F0Tg=0", "F0Md=0"));
}

TEST_F(ProtectedTest, PendingHandBack_EndsWhenTheSystemHoldsTheFan) {
  start();
  ctl->set({{0, 3000}});
  tick();
  drv.failCall("F0Md", smc::SMC_CMD_WRITE, REFUSED);
  ctl->auto_();
  EXPECT_THAT(logs.lines(), ElementsAre("TavrinFanHelper: fans 0 did not return to Auto \u2014 "
                                        "retrying"));
  written();
  tick();
  EXPECT_THAT(written(), ElementsAre("F0Tg=0", "F0Md=0")) << "still owed";
  undoModeWrites();  // the lock has given the fans back to the system
  tick();
  EXPECT_THAT(drv.trace(), ElementsAre("F0Md:9", "F0Md:5")) << "read, and back";
  drv.clearCalls();
  tick();
  EXPECT_THAT(drv.trace(), IsEmpty());
}

// On a machine without Ftst nothing of this runs: not a call, not a read-back.
TEST_F(ControllerTest, WithoutFtst_TheProbeIsTheOnlyFtstCallWhateverHappens) {
  ctl = openController(drv.iokit(), platform());
  ASSERT_NE(ctl, nullptr);
  ctl->start();
  EXPECT_THAT(ftstCalls(drv.trace()), ElementsAre("Ftst:9"));
  drv.clearCalls();
  drv.failCall("F0md", smc::SMC_CMD_WRITE, REFUSED);
  ctl->set({{0, 3000}, {1, 0}});
  drv.setByte("F1md", 3);
  for (int t = 0; t < 3; ++t) tick();
  setTemp(101.0f);
  tick();
  setTemp(50.0f);
  const auto forcing = drv.trace();
  EXPECT_EQ(std::count(forcing.begin(), forcing.end(), "F0md:5"), 0)
      << "no read-back of a forced fan";
  // Its failed hand-backs are read, to know when they have taken.
  clock.advance(7.0);
  tick();
  ctl->set({{1, 2000}});
  ctl->auto_();
  ctl->shutdownToAuto();
  EXPECT_THAT(ftstCalls(drv.trace()), IsEmpty());
}

}  // namespace
}  // namespace tavrin::control::test
