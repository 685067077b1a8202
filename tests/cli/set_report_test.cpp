/*
 * Judges the outcome of a set from hand-built values alone, with no daemon running. Each table row
 * pairs the speeds asked for with the state of two fans afterwards; statusOf turns that state into
 * a Status, judgeSet draws its report from both, and the test compares the outcome kinds, the
 * forcedNone flag and the notes with the row's. A separate test pins the text rpmText gives for a
 * speed, from everyday values to nearly the largest float. Cases share no mutable state, so they
 * can run in any order.
 */
#include "set_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::cli {
namespace {

// The status right after a set: two fans, each given as its mode and error.
struct After {
  const char* mode0;
  // Null means that the fan reports no error.
  const char* error0;
  const char* mode1;
  const char* error1;
  // The defaults describe a daemon that runs as root and is in control. Rows fill this struct by
  // position, so one that needs endedBy must spell out controlling and root first.
  bool controlling = true;
  bool root = true;
  const char* endedBy = nullptr;
};

Status statusOf(const After& a) {
  Status st;
  auto fan = [](std::int64_t i, const char* mode, const char* error) {
    // Limits are 1200 and 5800 and the target is 3000 in every row, whatever was asked. A note
    // that the daemon set 5800 therefore has to come from the fan's maximum, not from its target.
    FanRow row{i, 2000, 3000, 1200, 5800, mode};
    if (error) row.error = error;
    return row;
  };
  st.fans = {fan(0, a.mode0, a.error0), fan(1, a.mode1, a.error1)};
  st.maxTempC = 45;
  st.controlling = a.controlling;
  st.root = a.root;
  // endedBy holds an optional string, and building a string from a null pointer is undefined, so
  // null leaves it unset.
  if (a.endedBy) st.endedBy = a.endedBy;
  return st;
}

// A pair without a fan number asks for every fan: one such entry yields two outcomes in
// BothForced. A speed of 0 hands the fan back and yields no outcome.
std::vector<FanSpeed> speeds(
    const std::vector<std::pair<std::optional<std::int64_t>, float>>& given) {
  std::vector<FanSpeed> out;
  for (auto [fan, rpm] : given) out.push_back({fan, rpm, ""});
  return out;
}

using O = FanOutcome::Kind;
// The two texts differ in the fan's digit, so a note that quotes the wrong fan's error fails the
// comparison.
constexpr const char* REFUSED0 = "F0md write refused: not privileged (0xe00002c1)";
constexpr const char* REFUSED1 = "F1md write refused: not privileged (0xe00002c1)";

struct SetCase {
  const char* name;
  std::vector<FanSpeed> asked;
  After after;
  std::vector<O> kinds;  // of each fan asked to be forced, by index
  // True only if a speed was asked for and every fan asked failed for good. A fan still held by
  // the system may yet take, so it leaves this false, as does a request that only hands back.
  bool forcedNone;
  // Compared whole and in order. When no fan was forced, one note covers them all in place of a
  // note for each fan.
  std::vector<std::string> notes;
};

class SetOutcome : public testing::TestWithParam<SetCase> {};

TEST_P(SetOutcome, SaysForEachFanWhetherTheMacForcedItAndWhyNot) {
  const SetCase& c = GetParam();
  const SetReport r = judgeSet(c.asked, statusOf(c.after));
  std::vector<O> kinds;
  for (const FanOutcome& o : r.fans) kinds.push_back(o.kind);
  EXPECT_EQ(kinds, c.kinds);
  EXPECT_EQ(r.forcedNone, c.forcedNone);
  EXPECT_EQ(r.notes, c.notes);
  // The prefix "tavrin-fan: " takes 12 columns, and 12 + 68 = 80. The note on 100000000000000 RPM
  // fills all 68, so longer wording there breaks this limit.
  for (const std::string& note : r.notes) EXPECT_LE(columns(note), 68u) << note;
}

// Several rows fix which cause wins when more than one fits: a daemon without root outranks the
// refusal text its fan carries, and the mode "system" outranks a write error.
INSTANTIATE_TEST_SUITE_P(
    Table, SetOutcome,
    testing::Values(
        SetCase{"BothForced",
                speeds({{std::nullopt, 3000}}),
                {"manual", nullptr, "manual", nullptr},
                {O::Forced, O::Forced},
                false,
                {}},
        SetCase{"LockedMacRefusesEveryFan",
                speeds({{std::nullopt, 3000}}),
                {"auto", REFUSED0, "auto", REFUSED1},
                {O::Refused, O::Refused},
                true,
                {"no fan forced: the Mac refused manual control of each fan"}},
        SetCase{"DaemonNotRoot",
                speeds({{0, 3000}}),
                {"auto", REFUSED0, "auto", nullptr, true, false},
                {O::NotRoot},
                true,
                {"no fan forced: the daemon is not running as root"}},
        SetCase{"RefusedBecauseTheMacGoesToSleep",
                speeds({{0, 3000}}),
                {"auto", nullptr, "auto", nullptr, false, true, "sleep"},
                {O::Asleep},
                true,
                {"no fan forced: the Mac is going to sleep; set again after the wake"}},
        SetCase{"ControlEndedAtOnceForAnotherReason",
                speeds({{0, 3000}}),
                {"auto", nullptr, "auto", nullptr, false, true, "auto"},
                {O::Ended},
                true,
                {"no fan forced: manual control ended at once (auto requested)"}},
        SetCase{"OneForcedOneRefused_NamesTheOneNotForced",
                speeds({{std::nullopt, 3000}}),
                {"manual", nullptr, "auto", REFUSED1},
                {O::Forced, O::Refused},
                false,
                {"fan 1 not forced: F1md write refused: not privileged (0xe00002c1)"}},
        // The system's usual hold of a few seconds: the daemon retries, nothing is refused.
        SetCase{"SystemStillHoldsTheFan",
                speeds({{0, 3000}}),
                {"system", nullptr, "system", nullptr},
                {O::Held},
                false,
                {"fan 0: the system still holds it; the daemon retries every second"}},
        // ... also while it refuses the daemon's writes, as it does on a Mac with "Ftst".
        SetCase{"SystemHoldsTheFanAndRefusesItsWrites",
                speeds({{0, 3000}}),
                {"system", "F0Md write refused: general error (0xe00002bc)", "system", nullptr},
                {O::Held},
                false,
                {"fan 0: the system still holds it; the daemon retries every second"}},
        // A reason left from an earlier session says nothing while in control.
        SetCase{"InControlWithAnOldSleepReason",
                speeds({{1, 3000}}),
                {"auto", nullptr, "manual", nullptr, true, true, "sleep"},
                {O::Forced},
                false,
                {}},
        SetCase{"ClampedSpeedsAsPlainIntegers",
                speeds({{0, 99999999999999.0F}, {1, 800.4F}}),
                {"manual", nullptr, "manual", nullptr},
                {O::Forced, O::Forced},
                false,
                {"fan 0: 100000000000000 RPM is above its maximum; the daemon set 5800",
                 "fan 1: 800 RPM is below its minimum; the daemon set 1200"}},
        // Handing back forces nothing: no verdict, and no exit status of its own.
        SetCase{"OnlyHandingBackAsNotRoot",
                speeds({{0, 0}}),
                {"auto", nullptr, "auto", nullptr, false, false},
                {},
                false,
                {"the daemon is not running as root: its fan writes fail"}},
        // A daemon that names no error: the fan may still take.
        SetCase{"NoErrorNamed_StillRetrying",
                speeds({{0, 3000}}),
                {"auto", nullptr, "auto", nullptr},
                {O::Held},
                false,
                {}},
        // A daemon's text is made safe for the terminal.
        SetCase{"ErrorWithControlCharacters",
                speeds({{std::nullopt, 3000}}),
                {"manual", nullptr, "auto", "F1md write refused\x1b[2J"},
                {O::Forced, O::Refused},
                false,
                {"fan 1 not forced: F1md write refused?[2J"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RpmText, IsAPlainIntegerAtEveryMagnitude) {
  EXPECT_EQ(rpmText(2500), "2500");
  // A half rounds up here; rounding to the even neighbour would give 1800.
  EXPECT_EQ(rpmText(1800.5F), "1801");
  // The nearest float is really 100000000376832, so the text keeps the short decimal digits and
  // pads with zeros instead of printing the exact value.
  EXPECT_EQ(rpmText(1e14F), "100000000000000");
  // Far beyond a 64-bit integer, which ends near 9.2e18, so a conversion through one would
  // overflow.
  EXPECT_EQ(rpmText(3.4e38F), "340000000000000000000000000000000000000");
}

}  // namespace
}  // namespace tavrin::cli
