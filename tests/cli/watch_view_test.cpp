/*
 * Checks what the watch mode draws. Polls, answered or failed, go into a History, and formatWatch
 * builds a frame from the latest Poll, that History, the interval, a WatchStyle and an optional
 * terminal size. Since the poll and the history are passed separately, a test that expects
 * sparklines has to feed the history first. The tests work up from percent, bar and sparkline
 * through the history's gaps and limits to whole frames and to what is left out on a small screen.
 * The notes shown after setting fan speeds are checked last.
 */
#include "watch_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "set_report.h"

namespace tavrin::cli {
namespace {

// Glyph counts: every block glyph is three bytes of UTF-8.
std::string repeat(const char* glyph, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += glyph;
  return out;
}

const char* const FULL = "\u2588";
const char* const LIGHT = "\u2591";

struct Share {
  std::int64_t actual, max;
  const char* percent;
  std::size_t filled;  // of 10 cells; ignored when `empty`
  bool empty = false;  // no bar at all
};

class SpeedShare : public testing::TestWithParam<Share> {};

TEST_P(SpeedShare, PercentAndBarRoundToTheNearestAndSayWhatIsUnknown) {
  const Share& c = GetParam();
  EXPECT_EQ(speedPercent(c.actual, c.max), c.percent);
  const std::string bar = speedBar(c.actual, c.max, 10);
  if (c.empty) {
    EXPECT_EQ(bar, "");
  } else {
    EXPECT_EQ(bar, repeat(FULL, c.filled) + repeat(LIGHT, 10 - c.filled));
  }
}

// Percent and bar are each rounded from the share itself: 2609 of 5800 is 44.98%, shown as 45%,
// but 4.498 cells, drawn as 4, where rounding from the shown 45% would give 5. INT64_MAX leaves no
// room for a multiplication by 100 in 64-bit integers, and its percent is capped at >999%.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeedShare,
    testing::Values(Share{2497, 5800, "43%", 4}, Share{0, 5800, "0%", 0}, Share{28, 5800, "0%", 0},
                    Share{5800, 5800, "100%", 10},
                    Share{2900, 5800, "50%", 5},  // half a cell rounds up
                    Share{2899, 5800, "50%", 5}, Share{2609, 5800, "45%", 4},
                    // Above the maximum: the true share, the bar full and no longer.
                    Share{6000, 5800, "103%", 10}, Share{INT64_MAX, 1, ">999%", 10},
                    // An unreadable speed or maximum, and a maximum of 0.
                    Share{-1, 5800, "-", 0, true}, Share{2500, -1, "-", 0, true},
                    Share{2500, 0, "-", 0, true}, Share{0, 0, "-", 0, true}));

std::vector<std::optional<double>> series(std::initializer_list<std::optional<double>> v) {
  return v;
}

struct Spark {
  const char* name;
  std::vector<std::optional<double>> samples;
  double low, high;
  std::size_t width;
  const char* drawn;
};

class Sparkline : public testing::TestWithParam<Spark> {};

TEST_P(Sparkline, HasExactlyTheWidthWithTheNewestSampleOnTheRight) {
  const Spark& c = GetParam();
  EXPECT_EQ(sparkline(c.samples, c.low, c.high, c.width), c.drawn);
}

// Levels run from 0 to 7, rounded to the nearest: 35 on a scale of 0 to 70 is 3.5 and goes up to
// level 4, the fifth glyph. NAN leaves a blank like a missing sample. When low equals high there
// is no range to divide by, so 1200 above 0 is drawn full and 1300 at 1300 low.
INSTANTIATE_TEST_SUITE_P(
    Table, Sparkline,
    testing::Values(
        Spark{"NoHistoryIsBlank", {}, 0, 70, 4, "    "},
        Spark{"EveryLevelFromLowToHigh", series({0, 10, 20, 30, 40, 50, 60, 70}), 0, 70, 8,
              "\u2581\u2582\u2583\u2584\u2585\u2586\u2587\u2588"},
        Spark{"ShorterHistoryIsPaddedOnTheLeft", series({0, 70}), 0, 70, 5, "   \u2581\u2588"},
        Spark{"LongerHistoryShowsItsNewest", series({70, 70, 0, 35}), 0, 70, 2, "\u2581\u2585"},
        Spark{"BeyondTheScaleIsClamped", series({-500, 1e9}), 0, 70, 2, "\u2581\u2588"},
        Spark{"FlatHistoryIsOneLevel", series({35, 35, 35}), 0, 70, 3, "\u2585\u2585\u2585"},
        Spark{"MissingSamplesAreGaps", series({70, std::nullopt, 0, NAN}), 0, 70, 4,
              "\u2588 \u2581 "},
        // A maximum of 0 (or a minimum equal to the maximum) is no scale.
        Spark{"EmptyScaleDrawsAboveItFullAndTheRestLow", series({0, 1200}), 0, 0, 2,
              "\u2581\u2588"},
        Spark{"FixedSpeedFanIsFlat", series({1300, 1300}), 1300, 1300, 2, "\u2581\u2581"},
        Spark{"WidthZeroIsEmpty", series({1, 2}), 0, 70, 0, ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

Status machine(double temp, bool controlling, std::vector<FanRow> fans) {
  Status s;
  s.fans = std::move(fans);
  s.maxTempC = temp;
  s.controlling = controlling;
  s.root = true;
  return s;
}

// Fan 0 runs at half its maximum and fan 1 at its minimum. The percents, bars and levels expected
// further down are worked out from these numbers, so a change here changes them.
Status twoFans(double temp = 45.0, bool controlling = true) {
  return machine(temp, controlling,
                 {{0, 2900, 3000, 1200, 5800, "manual"}, {1, 1300, 0, 1300, 6200, "system"}});
}

TEST(History, KeepsTheLastSixtyPollsWithGapsForFailuresAndUnreadableValues) {
  History h;
  h.addFailure();  // before any answer: no fans yet, a gap in the temperature
  for (int i = 0; i < 70; ++i) h.add(twoFans(40 + i));
  // A temperature of 0 and a speed of -1 each leave a gap in their own series; fan 0 of the same
  // poll still counts with 2900.
  auto unreadable = twoFans(0);
  unreadable.fans[1].actual = -1;
  h.add(unreadable);
  h.addFailure();
  ASSERT_EQ(h.temperature().size(), History::LENGTH);
  // 73 samples went in: the first failure, 70 answers from 40 to 109, the unreadable one and the
  // last failure. Keeping 60 drops 13, the first gap and the twelve readings 40 to 51, so 52 is
  // the oldest left.
  EXPECT_EQ(h.temperature().front(), 40 + 12);
  EXPECT_EQ(h.temperature()[History::LENGTH - 2], std::nullopt);  // no sensor
  EXPECT_EQ(h.temperature().back(), std::nullopt);                // the failed poll
  ASSERT_EQ(h.fans().size(), 2u);
  EXPECT_EQ(h.fans()[0].actual.size(), History::LENGTH);
  EXPECT_EQ(h.fans()[0].actual[History::LENGTH - 2], 2900);
  EXPECT_EQ(h.fans()[1].actual[History::LENGTH - 2], std::nullopt);
  EXPECT_EQ(h.fans()[1].actual.back(), std::nullopt);
  EXPECT_EQ(h.fans()[1].min, 1300);
  EXPECT_EQ(h.fans()[1].max, 6200);
}

TEST(History, UnreadableLimitsKeepTheLastKnownScale) {
  History h;
  h.add(twoFans());
  auto lost = twoFans();
  lost.fans[0] = {0, -1, -1, -1, -1, "unknown"};
  // A maximum of 0 is no more a scale than -1: both leave the last usable limit in place, while
  // fan 0's unreadable speed does become a gap.
  lost.fans[1].max = 0;
  h.add(lost);
  EXPECT_EQ(h.fans()[0].min, 1200);
  EXPECT_EQ(h.fans()[0].max, 5800);
  EXPECT_EQ(h.fans()[1].max, 6200);
  EXPECT_EQ(h.fans()[0].actual.back(), std::nullopt);
}

TEST(History, AnotherFanCountStartsTheFansAfresh) {
  History h;
  h.add(twoFans());
  h.add(twoFans());
  // With one fan in place of two, the fan series start again from this poll, while the temperature
  // does not depend on the fans and keeps all three samples.
  h.add(machine(45, false, {{0, 1200, 0, 1200, 5800, "auto"}}));
  ASSERT_EQ(h.fans().size(), 1u);
  EXPECT_EQ(h.fans()[0].actual.size(), 1u);
  EXPECT_EQ(h.temperature().size(), 3u);
}

// What watchStyle is told, then what it must choose. A null pointer stands for a variable that is
// not set. On a terminal, a TERM of "dumb" turns both screen and colour off, while a missing TERM
// leaves both on.
struct StyleCase {
  bool terminal;
  const char* noColor;
  const char* term;
  bool screen, color;
};

TEST(WatchStyle, ColourOnlyOnATerminalWithoutNoColorAndScreenEscapesOnlyOnATerminal) {
  for (const StyleCase& c :
       {StyleCase{true, nullptr, "xterm-256color", true, true},
        StyleCase{true, "", "xterm", true, true},  // empty: not set
        StyleCase{true, "1", "xterm", true, false}, StyleCase{true, nullptr, nullptr, true, true},
        StyleCase{true, nullptr, "dumb", false, false},
        StyleCase{false, nullptr, "xterm", false, false},
        StyleCase{false, "1", "xterm", false, false}}) {
    const WatchStyle s = watchStyle(c.terminal, c.noColor, c.term);
    EXPECT_EQ(s.screen, c.screen) << c.terminal << (c.noColor ? c.noColor : "-");
    EXPECT_EQ(s.color, c.color) << c.terminal << (c.noColor ? c.noColor : "-");
  }
}

// A poll that succeeded: its own time and the time of the last answer are the same, and the
// failure text is empty.
Poll answered(const Status& s) {
  return {"16:20:31", s, "", "16:20:31"};
}

TEST(WatchFrame, PlainFrameIsOneTableWithMetersAndNoEscapes) {
  History h;
  h.add(twoFans());
  const std::string frame = formatWatch(answered(twoFans()), h, 0.5, {});
  // The bar here has 20 cells. Fan 0 has 2900 of 5800, 50% and 10 cells; fan 1 has 1300 of 6200,
  // 20.97%, shown as 21%, and 4.19 cells, drawn as 4. The history is passed in, but a plain frame
  // draws none of it.
  EXPECT_EQ(frame,
            "last poll 16:20:31  (every 0.5 s; Ctrl-C to stop)\n"
            "\n"
            "FAN  ACTUAL  TARGET   MIN   MAX  MODE    SPEED\n"
            "  0    2900    3000  1200  5800  manual   50% " +
                repeat(FULL, 10) + repeat(LIGHT, 10) +
                "\n"
                "  1    1300       0  1300  6200  system   21% " +
                repeat(FULL, 4) + repeat(LIGHT, 16) +
                "\n"
                "\n"
                "hottest sensor  45.0 \u00b0C\n"
                "manual control  yes\n"
                "running as root yes\n");
}

TEST(WatchFrame, ScreenFrameAddsTheHistoryScaledToEachFanAndColourOnlyWhenAsked) {
  History h;
  for (double t : {30.0, 70.0, 110.0}) h.add(twoFans(t));
  const std::string plain = formatWatch(answered(twoFans(110)), h, 1, {.screen = true});
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
  // Three samples fill the right end of the row, and blanks hold the places of the polls not made
  // yet.
  const std::string pad(History::LENGTH - 3, ' ');
  EXPECT_NE(plain.find("hottest " + pad + "\u2581\u2585\u2588  110.0 \u00b0C\n"), std::string::npos)
      << plain;
  // Fan 0 at 2900 of 1200-5800 is level 3 of 0-7 (2.59 rounded).
  EXPECT_NE(plain.find("fan 0   " + pad + "\u2584\u2584\u2584  2900 RPM\n"), std::string::npos)
      << plain;
  EXPECT_NE(plain.find("fan 1   " + pad + "\u2581\u2581\u2581  1300 RPM\n"), std::string::npos)
      << plain;

  const std::string colored =
      formatWatch(answered(twoFans(110)), h, 1, {.screen = true, .color = true});
  // The reset directly after the word keeps the colour from running on into the rest of the row.
  EXPECT_NE(colored.find("\x1b[33mmanual\x1b[0m"), std::string::npos) << colored;
  EXPECT_NE(colored.find("\x1b[36msystem\x1b[0m"), std::string::npos) << colored;
}

TEST(WatchFrame, ThermalOverrideIsMarkedOnlyWhenTheDaemonSaysItOverrides) {
  History h;
  const std::string mark = "THERMAL OVERRIDE \u2014 every fan at maximum (100.0 \u00b0C)";
  // (temperature in the document, in control, "overriding", marked); 100.0 without the
  // override is 99.97 °C rounded.
  for (auto [temp, controlling, overriding, marked] :
       {std::tuple{100.0, true, true, true}, std::tuple{100.0, true, false, false},
        std::tuple{99.9, true, false, false}, std::tuple{104.0, false, false, false}}) {
    Status s = twoFans(temp, controlling);
    s.overriding = overriding;
    const std::string frame = formatWatch(answered(s), h, 1, {});
    EXPECT_EQ(frame.find("THERMAL OVERRIDE") != std::string::npos, marked) << frame;
    EXPECT_EQ(formatStatus(s).find("(thermal override: every fan at maximum)") != std::string::npos,
              marked);
  }
  Status overriding = twoFans(100);
  overriding.overriding = true;
  EXPECT_NE(formatWatch(answered(overriding), h, 1, {}).find(mark + "\n"), std::string::npos);
}

TEST(WatchFrame, FailedPollSaysSoInPlaceOfTheTable) {
  History h;
  h.add(twoFans());
  h.addFailure();
  const Poll failed{"16:20:35", std::nullopt,
                    "cannot reach the daemon on 127.0.0.1:53844: connection refused", "16:20:31"};
  const std::string frame = formatWatch(failed, h, 1, {});
  EXPECT_EQ(frame,
            "last poll 16:20:35  (every 1 s; Ctrl-C to stop)\n"
            "\n"
            "daemon unreachable \u2014 retrying\n"
            "cannot reach the daemon on 127.0.0.1:53844: connection refused\n"
            "last answer 16:20:31\n");
  // On a screen the history outlives the failure: the sparklines stay, each ending in the gap that
  // addFailure added, though the table is gone.
  const std::string screen = formatWatch(failed, h, 1, {.screen = true, .color = true});
  EXPECT_NE(screen.find("\x1b[1;31mdaemon unreachable \u2014 retrying\x1b[0m"), std::string::npos);
  EXPECT_EQ(screen.find("FAN"), std::string::npos);
  EXPECT_NE(screen.find("\u2582 \n"), std::string::npos) << screen;  // the gap, no last value
  EXPECT_NE(screen.find("\u2584 \n"), std::string::npos) << screen;
}

struct Fit {
  const char* name;
  std::size_t width, height;
  bool legend, sparklines, summary, bars;
  bool failed = false;  // the poll failed
  double temp = 45;
};

class WatchLayout : public testing::TestWithParam<Fit> {};

// Splits a frame into lines without their newlines. It counts on every line being ended by one,
// the last included.
std::vector<std::string> linesOf(const std::string& frame) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < frame.size()) {
    const auto end = frame.find('\n', start);
    lines.push_back(frame.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_P(WatchLayout, FitsTheScreenDroppingLegendSparklinesSummaryAndBarsInThatOrder) {
  const Fit& c = GetParam();
  History h;
  // More polls than the history keeps, so the sparklines have no padding left and the layout is
  // tested with full rows.
  for (int i = 0; i < 70; ++i) h.add(twoFans(c.temp));
  Status status = twoFans(c.temp);
  status.overriding = c.temp >= 100;  // as the daemon does
  Poll poll = answered(status);
  if (c.failed) {
    poll.status.reset();
    poll.failure = "cannot reach the daemon on 127.0.0.1:53844: connection refused";
    h.addFailure();
  }
  const std::string frame =
      formatWatch(poll, h, 1, {.screen = true, .color = true}, {c.width, c.height});
  const auto lines = linesOf(frame);
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), c.height) << frame;
  // Counted in columns, since the block glyphs take three bytes each and the colour sequences add
  // bytes that take no place on the screen.
  for (const std::string& l : lines) EXPECT_LE(columns(l), c.width) << l;
  // The time of the poll is always there, first.
  EXPECT_TRUE(lines[0].starts_with("last poll 16:20:31")) << lines[0];
  EXPECT_EQ(frame.find("polls: hottest sensor") != std::string::npos, c.legend) << frame;
  EXPECT_EQ(frame.find("\nfan 0 ") != std::string::npos, c.sparklines) << frame;
  EXPECT_EQ(frame.find("manual control") != std::string::npos, c.summary) << frame;
  // Looks for LIGHT because a sparkline can hold FULL too. Neither fan is at its maximum, so a
  // drawn bar has light cells.
  EXPECT_EQ(frame.find(LIGHT) != std::string::npos, c.bars) << frame;
}

// The override's mark adds two lines to the 14 of the full layout, making 16; at 80 by 15 the
// legend is dropped and the remaining 15 fit. At 40 by 10 the width is short: bars and sparklines
// go, the summary stays. A failed poll has no status to draw from, so even at 80 by 24 it shows
// neither summary nor bars.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchLayout,
    testing::Values(
        // Two fans: the full layout is 78 columns by 14 lines.
        Fit{"FullAt80x24", 80, 24, true, true, true, true},
        Fit{"FullAtItsOwnSize", 78, 14, true, true, true, true},
        Fit{"OneLineShortDropsTheLegend", 80, 13, false, true, true, true},
        Fit{"NarrowerThanTheLegendDropsIt", 60, 15, false, true, true, true},
        Fit{"TooShortForTheSparklines", 80, 12, false, false, true, true},
        Fit{"TooShortForTheSummary", 80, 8, false, false, false, true},
        Fit{"TooShortForTheTableIsCutBelow", 80, 4, false, false, false, false},
        Fit{"TooNarrowForBarsAndSparklines", 40, 10, false, false, true, false},
        Fit{"NarrowAndShort", 20, 3, false, false, false, false},
        Fit{"OverrideMarkTakesTwoLines", 80, 15, false, true, true, true, false, 101},
        Fit{"FailedPollAtFull", 80, 24, true, true, false, false, true},
        Fit{"FailedPollNarrow", 40, 6, false, false, false, false, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(WatchLayout, FanErrorShowsUnderItsRowAndWhyControlEndedInTheSummary) {
  History h;
  Status s = twoFans(45, false);
  s.fans[1].error = "F1Md write refused: not privileged (0xe00002c1)";
  s.endedBy = "sleep";
  h.add(s);
  // The error line is 5 columns of indent, 7 of "error: " and 47 of text, 59 in all, so it fits
  // uncut even in the narrower size.
  for (TerminalSize size : {TerminalSize{80, 24}, TerminalSize{60, 15}}) {
    const std::string frame = formatWatch(answered(s), h, 1, {.screen = true}, size);
    EXPECT_NE(frame.find("\n     error: F1Md write refused: not privileged (0xe00002c1)\n"),
              std::string::npos)
        << frame;
    EXPECT_NE(frame.find("manual control  no (ended: system sleep)\n"), std::string::npos) << frame;
    for (const std::string& l : linesOf(frame)) EXPECT_LE(columns(l), size.width) << l;
  }
}

TEST(WatchLayout, SameFrameWithoutASizeOrOnAPipe) {
  History h;
  h.add(twoFans());
  const Poll poll = answered(twoFans());
  EXPECT_EQ(formatWatch(poll, h, 1, {.screen = true}, {}),
            formatWatch(poll, h, 1, {.screen = true}));
  // A pipe keeps its plain table whatever the size says.
  EXPECT_EQ(formatWatch(poll, h, 1, {}, {20, 3}), formatWatch(poll, h, 1, {}));
}

// Colour sequences take no columns. Cutting within a coloured word adds the reset, or the colour
// would run on past the line; with "ab" at width 2 the reset already there is kept and not
// doubled. The degree sign is two bytes but one column, so a cut at width 6 keeps it whole.
TEST(CutToWidth, CutsByColumnsKeepingColourWholeAndClosed) {
  for (auto [line, width, cut] : {
           std::tuple{"abcdef", 4, "abcd"},
           std::tuple{"abc", 4, "abc"},
           std::tuple{"45.0 \u00b0C", 6, "45.0 \u00b0"},
           std::tuple{"\x1b[33mmanual\x1b[0m x", 3, "\x1b[33mman\x1b[0m"},
           std::tuple{"\x1b[33mab\x1b[0m", 2, "\x1b[33mab\x1b[0m"},
           std::tuple{"abc", 0, ""},
       }) {
    EXPECT_EQ(cutToWidth(line, static_cast<std::size_t>(width)), cut) << line;
  }
}

struct NoteCase {
  const char* name;
  std::vector<FanSpeed> speeds;
  std::vector<std::string> notes;
  std::function<void(Status&)> after = [](Status&) {};  // the status right after the set
};

// Without an index the speed is for every fan, and a speed of 0 hands the fan back.
FanSpeed fan(std::optional<std::int64_t> index, float rpm) {
  return {index, rpm, ""};
}

class SetNotes : public testing::TestWithParam<NoteCase> {};

TEST_P(SetNotes, NameWhatTheDaemonClampedAndWhatCannotTake) {
  Status after = twoFans();
  // twoFans leaves fan 1 in "system" mode, which can add a note of its own. The row's edit comes
  // after this line, so a row can put that mode back.
  after.fans[1].mode = "manual";
  GetParam().after(after);
  EXPECT_EQ(setNotes(GetParam().speeds, after), GetParam().notes);
}

// 6000 for all fans gives one note, as it is above fan 0's 5800 but within fan 1's 6200. In
// LaterSpeedsWin the 3000 for all replaces 99999 on fan 0 and the closing 0 hands fan 1 back, so
// nothing is left to report. Limits of -1 are unknown, and no clamp is claimed against them.
INSTANTIATE_TEST_SUITE_P(
    Table, SetNotes,
    testing::Values(
        NoteCase{"WithinLimits", {fan(0, 2500), fan(1, 6200)}, {}},
        NoteCase{"AboveAndBelow",
                 {fan(0, 99999), fan(1, 100)},
                 {"fan 0: 99999 RPM is above its maximum; the daemon set 5800",
                  "fan 1: 100 RPM is below its minimum; the daemon set 1300"}},
        NoteCase{"AllReachesEveryFan",
                 {fan(std::nullopt, 6000)},
                 {"fan 0: 6000 RPM is above its maximum; the daemon set 5800"}},
        NoteCase{"LaterSpeedsWin", {fan(0, 99999), fan(std::nullopt, 3000), fan(1, 0)}, {}},
        NoteCase{"HandingBackIsNoClamp", {fan(0, 0), fan(1, 0)}, {}},
        NoteCase{"UnreadableLimits",
                 {fan(0, 99999)},
                 {},
                 [](Status& s) { s.fans[0].max = s.fans[0].min = -1; }},
        NoteCase{"SystemStillHoldsAFan",
                 {fan(1, 3000)},
                 {"fan 1 is still held by the system's thermal control; the daemon retries "
                  "every second"},
                 [](Status& s) { s.fans[1].mode = "system"; }},
        NoteCase{"NotRoot",
                 {fan(0, 3000)},
                 {"the daemon is not running as root: its fan writes fail"},
                 [](Status& s) { s.root = false; }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace tavrin::cli
