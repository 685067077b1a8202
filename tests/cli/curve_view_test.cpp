/*
 * Compares drawn charts with expected pictures, character by character, and checks that the output
 * keeps to its size. Points go through parseCurve to a Curve, which drawCurve renders for one
 * fan's range or, without a range, in percent. The two picture tests fix the layout, and the last
 * one covers the presets by size alone.
 */
#include "curve_view.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "status_view.h"

namespace tavrin::cli {
namespace {

// std::get throws when parseCurve returns something other than a Curve, so a mistyped point fails
// its test at once.
Curve curveOf(std::vector<std::string_view> points) {
  return std::get<Curve>(parseCurve(points));
}

// Expects a newline after every line, the last one included, because the next search starts just
// past it. Width is counted in columns, as the box characters take several bytes each.
void expectWithin(const std::string& chart, std::size_t width, std::size_t height) {
  std::size_t lines = 0, start = 0;
  while (start < chart.size()) {
    const auto end = chart.find('\n', start);
    EXPECT_LE(columns(chart.substr(start, end - start)), width) << chart;
    start = end + 1;
    ++lines;
  }
  EXPECT_EQ(lines, height) << chart;
}

TEST(DrawCurve, InRpmOnANarrowChartWithTheAutomaticStretchAndThePointsMarked) {
  // On 1,200 to 5,800 RPM, 30% is 1,200 + 0.3 × 4,600 = 2,580 RPM, one row below the 3,000 RPM
  // point.
  const std::string chart = drawCurve(curveOf({"40:auto", "50:30%", "70:3000", "80:max"}),
                                      FanRange{1200, 5800}, "fan 0: 1,200 to 5,800 RPM", 40, 10);
  EXPECT_EQ(chart,
            "fan 0: 1,200 to 5,800 RPM\n"
            "5,800 ┤                        ●·····\n"
            "      │                      ··\n"
            "      │                     ·\n"
            "3,500 ┤          ·········●·\n"
            "      │       ···●\n"
            "1,200 ┤┄┄┄┄┄●·\n"
            "      └┬────┬────┬────┬───┬────┬────┬ °C\n"
            "       30   40   50   60  70   80   90\n"
            "       ● a point  ┄ automatic\n");
  expectWithin(chart, 40, 10);
}

TEST(DrawCurve, InPercentWithoutTheFansRangesOnAWiderChart) {
  const Curve quiet = curveOf({"quiet"});
  ASSERT_TRUE(drawableInPercent(quiet));
  // A point in RPM has no single percentage: 2,000 RPM is about 17% of 1,200 to 5,800 but 14% of
  // 1,300 to 6,200.
  EXPECT_FALSE(drawableInPercent(curveOf({"50:2000", "80:max"})));
  const std::string chart =
      drawCurve(quiet, std::nullopt, "speed in percent of each fan's range", 60, 14);
  EXPECT_EQ(chart,
            "speed in percent of each fan's range\n"
            "100% ┤                                       ●···········\n"
            "     │                                     ··\n"
            "     │                                    ·\n"
            "     │                                  ··\n"
            "     │                             ····●\n"
            " 50% ┤                       ······\n"
            "     │                  ···●·\n"
            "     │             ·····\n"
            "     │       ······\n"
            "  0% ┤····●··\n"
            "     └┬───────┬────────┬───────┬───────┬────────┬───────┬ °C\n"
            "      50      60       70      80      90       100     110\n"
            "      ● a point\n");
  expectWithin(chart, 60, 14);
}

TEST(DrawCurve, EveryPresetFitsEightyColumnsOnEachFan) {
  for (const CurvePreset& p : curvePresets()) {
    for (FanRange range : {FanRange{1200, 5800}, FanRange{1300, 6200}}) {
      expectWithin(drawCurve(curveOf({p.name}), range, "fan", 80, 16), 80, 16);
    }
  }
}

}  // namespace
}  // namespace tavrin::cli
