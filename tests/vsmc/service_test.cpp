// The protected preset's thermal service, driven in the server's fixed 0.1 s steps.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "ctl.h"
#include "frame.h"
#include "machine.h"

namespace tavrin::vsmc {
namespace {

// Event times in the timelines are multiples of this step.
constexpr double STEP_S = 0.1;

// A driver write as root, through the same path as a real call.
FrameAnswer driverWrite(Machine& m, const std::string& name, double value) {
  smc::SMCParam p;
  p.key = keyCode(name);
  p.data8 = smc::SMC_CMD_WRITE;
  const Key* key = m.find(name);
  // An absent key is still sent, with a size of 1, so the answer comes from handleFrame and not
  // from this helper.
  p.keyInfo.dataSize = key != nullptr ? key->size : 1;
  // Floats travel as their four raw bytes. Any other type gets one byte, which fits the mode keys
  // and Ftst.
  if (key != nullptr && key->type == TYPE_FLT) {
    auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(value));
    std::memcpy(p.bytes.data(), &bits, 4);
  } else {
    p.bytes[0] = static_cast<std::uint8_t>(value);
  }
  return handleFrame(m, 0, p);
}

double valueOf(const Machine& m, const std::string& name) {
  const Key* k = m.find(name);
  // NAN equals nothing, itself included, so an equality check on a missing key fails whatever
  // value it expects.
  if (k == nullptr) return NAN;
  if (k->type != TYPE_FLT) return k->bytes[0];
  std::uint32_t bits = 0;
  std::memcpy(&bits, k->bytes.data(), 4);
  return std::bit_cast<float>(bits);
}

// One line of a timeline, at `at` seconds, before the step that starts then:
//   "F0Md := 1"          a driver write that the machine takes
//   "F0Md := 1 refused"  a driver write that fails with a driver error and changes nothing
//   "F0Md = 3"           the key holds that value
//   "holding" / "free"   whether the service holds the fans now
//   "takingBack" / "nothingDue"   whether a fan is still to be taken back to mode 3
struct Event {
  // Seconds since the start, not since the previous event; rounded to the nearest step.
  double at;
  std::string what;
};

struct TimelineCase {
  std::string name;
  Protection protection;
  double unlockDelay;
  // Must be in time order; events with the same time run in the order listed, with no step between
  // them. That is how a write and the check of its immediate effect can share a time.
  std::vector<Event> events;
};

// GoogleTest finds this by its name and argument type and uses it to print the parameter, which
// would otherwise appear as raw bytes.
void PrintTo(const TimelineCase& c, std::ostream* os) {
  *os << c.name;
}

class ThermalService : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(ThermalService, PlaysTheTimeline) {
  const TimelineCase& c = GetParam();
  // Without load the machine stays cool, so the curve stays at F0's minimum and the timelines can
  // expect exactly 1200.
  Machine m = *Machine::preset("protected", 0.0);
  ASSERT_TRUE(m.configureService(c.protection, c.unlockDelay));
  // Counted in whole steps, because adding 0.1 over and over would drift away from the event
  // times.
  long now = 0;  // in steps
  for (const Event& e : c.events) {
    // Rounding matters: 0.3 / 0.1 comes out just below 3 in binary floating point, and truncation
    // would run the event one step early.
    long at = std::lround(e.at / STEP_S);
    ASSERT_GE(at, now) << "events in time order";
    // Catches up to the event. For one at 0.2 s after others at 0.1 s, now goes from 1 to 2 with a
    // single step; for a second event at the same time nothing runs.
    for (; now < at; ++now) m.step(STEP_S);
    SCOPED_TRACE("at " + std::to_string(e.at) + " s: " + e.what);
    // A one-word event such as "free" leaves op and outcome empty, and a write without "refused"
    // leaves outcome empty. The state words are therefore matched on key before op is looked at.
    std::istringstream words(e.what);
    std::string key, op, outcome;
    double value = 0;
    words >> key >> op >> value >> outcome;
    if (key == "holding" || key == "free") {
      // The delay counts from the first write of 1 to Ftst. With 4 s the service still holds after
      // 39 steps and is free after 40, and a second write at 2 s does not move that end. A delay
      // of 0 frees the fans with no step at all.
      EXPECT_EQ(m.service()->holding, key == "holding");
    } else if (key == "takingBack" || key == "nothingDue") {
      // Separate from holding: a manual write at 3.9 s is still due when the hold ends at 4 s, so
      // "free" and "takingBack" are both true there, and the mode returns to 3 at 4.1 s.
      EXPECT_EQ(m.service()->takingBack, key == "takingBack");
    } else if (op == ":=") {
      FrameAnswer a = driverWrite(m, key, value);
      // Checks the return code alone. That a refused write left the key as it was shows where the
      // timeline reads it next, as with "F0Md = 3" after two refusals.
      bool refused = outcome == "refused";
      EXPECT_EQ(a.ret, refused ? RET_ERROR : 0u);
      if (!refused) {
        EXPECT_EQ(a.answer.result, 0);
      }
    } else {
      // Reached by whatever is neither a state word nor a write, so a mistyped operator fails the
      // case instead of being skipped.
      ASSERT_EQ(op, "=");
      EXPECT_EQ(valueOf(m, key), value);
    }
  }
}

// F0's firmware curve gives its minimum, 1200 RPM, on a cool machine.
INSTANTIATE_TEST_SUITE_P(
    Protected, ThermalService,
    ::testing::Values(
        TimelineCase{"Undo_TakesAManualWriteBackWithinAQuarterSecond",
                     Protection::Undo,
                     4,
                     {{0, "holding"},
                      {0, "F0Md = 3"},
                      {0, "F0Md := 1"},
                      {0, "F0Tg := 3000"},
                      {0.1, "F0Md = 1"},
                      {0.1, "F0Tg = 3000"},
                      {0.2, "F0Md = 3"},
                      {0.2, "F0Tg = 1200"},
                      {0.2, "F1Md = 3"},
                      {5, "F0Md = 3"}}},
        TimelineCase{"Reject_RefusesAManualWriteAndTheCurveKeepsTheTarget",
                     Protection::Reject,
                     4,
                     {{0, "F0Md := 1 refused"},
                      {0, "F0Md := 2 refused"},
                      {0, "F0Md = 3"},
                      {0, "F0Tg := 3000"},
                      {0.1, "F0Tg = 1200"}}},
        TimelineCase{"Undo_UnlockHoldsForTheDelayThenManualWritesStick",
                     Protection::Undo,
                     4,
                     {{0, "Ftst := 1"},
                      {0, "holding"},
                      {0, "F0Md := 1"},
                      {0.2, "F0Md = 3"},
                      {3.8, "F0Md := 1"},
                      {3.9, "holding"},
                      {4, "free"},
                      {4, "F0Md = 3"},
                      {4, "F0Md := 1"},
                      {4, "F0Tg := 3000"},
                      {14, "F0Md = 1"},
                      {14, "F0Tg = 3000"},
                      {14, "F1Md = 3"}}},
        TimelineCase{"Undo_AWriteJustBeforeTheDelayEndsIsStillUndoneAfterIt",
                     Protection::Undo,
                     4,
                     {{0, "Ftst := 1"},
                      {0, "nothingDue"},
                      {3.9, "F0Md := 1"},
                      {3.9, "holding"},
                      {3.9, "takingBack"},
                      {4, "free"},
                      {4, "takingBack"},
                      {4, "F0Md = 1"},
                      {4.1, "F0Md = 3"},
                      {4.1, "nothingDue"},
                      {4.1, "F0Md := 1"},
                      {5, "F0Md = 1"},
                      {5, "nothingDue"}}},
        TimelineCase{"Reject_UnlockRefusesForTheDelayThenTakesTheWrite",
                     Protection::Reject,
                     4,
                     {{0, "Ftst := 1"},
                      {0.5, "F0Md := 1 refused"},
                      {3.9, "F0Md := 1 refused"},
                      {4, "F0Md := 1"},
                      {10, "F0Md = 1"}}},
        TimelineCase{"WritingFtstAgainDoesNotRestartTheDelay",
                     Protection::Reject,
                     4,
                     {{0, "Ftst := 1"}, {2, "Ftst := 1"}, {3.9, "holding"}, {4, "free"}}},
        TimelineCase{"ZeroDelay_ManualWritesStickAtOnce",
                     Protection::Reject,
                     0,
                     {{0, "Ftst := 1"}, {0, "free"}, {0, "F0Md := 1"}, {3, "F0Md = 1"}}},
        TimelineCase{"FtstZero_TakesEveryFanBackToModeThreeWithinAQuarterSecond",
                     Protection::Undo,
                     0,
                     {{0, "Ftst := 1"},
                      {0, "F0Md := 1"},
                      {0, "F1Md := 0"},
                      {0, "F0Tg := 3000"},
                      {5, "F0Md = 1"},
                      {5, "F1Md = 0"},
                      {5, "Ftst := 0"},
                      {5, "holding"},
                      {5, "takingBack"},
                      {5.1, "F0Md = 1"},
                      {5.2, "F0Md = 3"},
                      {5.2, "F1Md = 3"},
                      {5.2, "F0Tg = 1200"},
                      {5.2, "F0Md := 1"},
                      {5.4, "F0Md = 3"}}},
        TimelineCase{"FtstOneBeforeTheTakeBackCancelsIt",
                     Protection::Undo,
                     0,
                     {{0, "Ftst := 1"},
                      {0, "F0Md := 1"},
                      {1, "Ftst := 0"},
                      {1.1, "Ftst := 1"},
                      {3, "F0Md = 1"}}},
        TimelineCase{"ModeZeroWhileHeld_GoesBackToModeThree",
                     Protection::Reject,
                     4,
                     {{0, "F0Md := 0"}, {0.1, "F0Md = 0"}, {0.2, "F0Md = 3"}}},
        TimelineCase{"ModeThreeWhileHeld_IsTakenAsItIs",
                     Protection::Reject,
                     4,
                     {{0, "F0Md := 3"}, {1, "F0Md = 3"}}}),
    [](const auto& param) { return param.param.name; });

TEST(ProtectedPreset, StartsHeldWithFtstZeroAndItsFansInModeThree) {
  Machine m = *Machine::preset("protected");
  const Key* ftst = m.find("Ftst");
  ASSERT_NE(ftst, nullptr);
  EXPECT_EQ(ftst->type, TYPE_UI8);
  EXPECT_EQ(ftst->size, 1u);
  EXPECT_EQ(ftst->bytes[0], 0);
  EXPECT_EQ(m.find("F0md"), nullptr);
  EXPECT_EQ(valueOf(m, "F0Md"), 3);
  EXPECT_EQ(valueOf(m, "F1Md"), 3);
  auto st = m.service();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->protection, Protection::Undo);
  EXPECT_EQ(st->unlockDelay, 4.0);
  EXPECT_TRUE(st->holding);
  // Holding the fans is not pending work: nothing is due until a fan leaves mode 3.
  EXPECT_FALSE(m.servicePending());
}

TEST(ProtectedPreset, ModeThreeFollowsTheFirmwaresCurveLikeModeZero) {
  Machine held = *Machine::preset("protected", 1.0);
  Machine plain = *Machine::preset("upper-mode-key", 1.0);
  // Both machines get the same load and the same 300 s, one with its fans in mode 3 and the other
  // in mode 0.
  for (int i = 0; i < 3000; ++i) held.step(STEP_S), plain.step(STEP_S);
  EXPECT_EQ(valueOf(held, "F0Md"), 3);
  EXPECT_GT(valueOf(held, "F0Tg"), 3000);
  // Compared exactly, so the two modes must reach the same target from the same temperatures; a
  // separate curve for mode 3 would show here.
  EXPECT_EQ(valueOf(held, "F0Tg"), valueOf(plain, "F0Tg"));
  EXPECT_EQ(valueOf(held, "F1Tg"), valueOf(plain, "F1Tg"));
  EXPECT_LT(valueOf(held, "TCDX"), 100.0);
}

TEST(ProtectedPreset, TheServiceRunsOnAFrozenMachineWithoutThePhysics) {
  Machine m = *Machine::preset("protected");
  // Accepted because the preset starts with Protection::Undo; under Reject this write would be
  // refused and leave nothing to take back.
  ASSERT_EQ(driverWrite(m, "F0Md", 1).ret, 0u);
  EXPECT_TRUE(m.servicePending());
  double die = m.dieTemp();
  std::string sensor = std::to_string(valueOf(m, "TCDX"));
  // The first step leaves the manual mode in place and the second restores 3, the same two steps
  // that the timelines show with the full step.
  m.stepService(STEP_S);
  EXPECT_EQ(valueOf(m, "F0Md"), 1);
  m.stepService(STEP_S);
  EXPECT_EQ(valueOf(m, "F0Md"), 3);
  EXPECT_FALSE(m.servicePending());
  // The die temperature must be identical, and the sensor equal to the six decimals that
  // std::to_string writes: stepService moves the service's clock and no heat.
  EXPECT_EQ(m.dieTemp(), die);
  EXPECT_EQ(std::to_string(valueOf(m, "TCDX")), sensor);
}

TEST(ProtectedPreset, CtlServiceShowsFtstAndTheDelayLeft) {
  Machine m = *Machine::preset("protected");
  EXPECT_EQ(
      runCtl(m, {"service"}).text,
      R"({"ftst":0,"protection":"undo","unlockDelay":4,"delayLeft":0,"holding":true,"takingBack":false})"
      "\n");
  // Set before Ftst is written, so the delay that starts then is 3.5 s.
  ASSERT_TRUE(m.configureService(Protection::Reject, 3.5));
  ASSERT_EQ(driverWrite(m, "Ftst", 1).ret, 0u);
  // Fifteen steps are 1.5 s, which leaves 3.5 - 1.5 = 2. The reply is compared as text, so the
  // rest must print as a plain 2 without floating-point residue.
  for (int i = 0; i < 15; ++i) m.step(STEP_S);
  EXPECT_EQ(
      runCtl(m, {"service"}).text,
      R"({"ftst":1,"protection":"reject","unlockDelay":3.5,"delayLeft":2,"holding":true,"takingBack":false})"
      "\n");
  // Step 35 in all, exactly the end of the delay: the hold is over while Ftst itself stays 1.
  for (int i = 0; i < 20; ++i) m.step(STEP_S);
  EXPECT_EQ(
      runCtl(m, {"service"}).text,
      R"({"ftst":1,"protection":"reject","unlockDelay":3.5,"delayLeft":0,"holding":false,"takingBack":false})"
      "\n");
  // The command takes no argument, and an extra one is an error rather than ignored.
  EXPECT_FALSE(runCtl(m, {"service", "now"}).ok);
}

TEST(OtherPresets, HaveNoServiceAndTakeEveryModeWrite) {
  for (const auto& name : Machine::presetNames()) {
    if (name == "protected") continue;
    Machine m = *Machine::preset(name);
    SCOPED_TRACE(name);
    EXPECT_FALSE(m.service());
    EXPECT_EQ(m.find("Ftst"), nullptr);
    // Even valid settings are turned down when there is no service to apply them to.
    EXPECT_FALSE(m.configureService(Protection::Reject, 4));
    CtlReply r = runCtl(m, {"service"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "tavrin-vsmc: the preset " + name + " has no thermal service\n");
    // The locked preset refuses every mode write (the driver semantics' locked rows).
    if (m.fanCount() == 0 || name == "locked") continue;
    // The presets differ in the spelling of the mode key. Those without fans were skipped above,
    // so if F0md is absent the key is F0Md.
    std::string mode = m.find("F0md") != nullptr ? "F0md" : "F0Md";
    ASSERT_EQ(driverWrite(m, mode, 1).ret, 0u);
    EXPECT_FALSE(m.servicePending());
    // One second, well beyond the two steps in which a service would have put the mode back.
    for (int i = 0; i < 10; ++i) m.step(STEP_S);
    EXPECT_EQ(valueOf(m, mode), 1);
  }
}

TEST(ProtectedPreset, RefusesAnUnlockDelayThatIsNoDuration) {
  Machine m = *Machine::preset("protected");
  EXPECT_FALSE(m.configureService(Protection::Reject, -1));
  // NAN compares false with everything, so a test for a negative delay alone would let it through.
  EXPECT_FALSE(m.configureService(Protection::Reject, NAN));
  EXPECT_FALSE(m.configureService(Protection::Reject, INFINITY));
  // A refused call must not be applied in part: the protection passed along with the bad delay is
  // dropped too.
  EXPECT_EQ(m.service()->protection, Protection::Undo) << "unchanged";
  // Zero is a valid delay and means that writing 1 to Ftst frees the fans at once.
  EXPECT_TRUE(m.configureService(Protection::Reject, 0));
}

}  // namespace
}  // namespace tavrin::vsmc
