/*
 * Draws a curve as text by sampling curveSpeed once for each plot column and placing the result in
 * a grid of cells. The points are laid over the path, then the grid is written out row by row with
 * speed labels, a temperature axis and a legend. The same mappings from temperature to column and
 * from speed to row serve path, points and ticks, which keeps them aligned.
 */
#include "curve_view.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "status_view.h"

namespace tavrin::cli {
namespace {

constexpr std::size_t MIN_WIDTH = 40, MIN_HEIGHT = 8;
constexpr std::size_t FRAME_LINES = 4;  // the title, the axis, its labels, the legend

const std::string POINT = "\u25cf", PATH = "\u00b7", AUTOMATIC = "\u2504";
const std::string UNIT = " \u00b0C";  // 3 columns

std::string percentText(double pct) {
  return std::to_string(static_cast<long long>(std::llround(pct))) + "%";
}

}  // namespace

// A curve without points passes as well.
bool drawableInPercent(const Curve& curve) {
  return std::none_of(curve.points.begin(), curve.points.end(),
                      [](const CurvePoint& p) { return p.speed.kind == CurveSpeed::Kind::Rpm; });
}

std::string drawCurve(const Curve& curve, std::optional<FanRange> range, const std::string& title,
                      std::size_t width, std::size_t height) {
  // The lower limits keep the sizes below from wrapping round, as they are unsigned: 8 lines leave
  // 4 rows for the plot.
  width = std::max(width, MIN_WIDTH);
  height = std::max(height, MIN_HEIGHT);
  // On an axis of 0 to 100, pointSpeed returns the percentage itself, with min at 0 and max at
  // 100. An RPM point would be clamped to 100 there.
  const FanRange axis = range.value_or(FanRange{0, 100});
  const double low = axis.min, high = std::max(axis.min, axis.max);
  auto label = [&](double v) { return range ? groupedRpm(v) : percentText(v); };
  const std::string labels[3] = {label(high), label((low + high) / 2), label(low)};
  std::size_t labelWidth = 0;
  for (const auto& l : labels) labelWidth = std::max(labelWidth, columns(l));

  const std::size_t rows = height - FRAME_LINES;
  // Room after the plot for the unit, and for the last tick's label.
  const std::size_t cols = width - labelWidth - 2 - columns(UNIT);
  const double firstC = curve.points.empty() ? 40 : curve.points.front().tempC;
  const double lastC = curve.points.empty() ? 90 : curve.points.back().tempC;
  // The axis leaves at least 5 °C beside the outer points and ends on tens, unless 0 or 150 cuts
  // it short: a first point at 45 starts it at 40, one at 43 at 30.
  const double fromC = std::max(0.0, std::floor((firstC - 5) / 10) * 10);
  const double toC = std::min(150.0, std::ceil((lastC + 5) / 10) * 10);
  auto tempAt = [&](std::size_t x) {
    // Dividing by cols - 1 puts the last column exactly at toC; columnOf is the inverse, rounded
    // to the nearest column.
    return fromC + (toC - fromC) * static_cast<double>(x) / static_cast<double>(cols - 1);
  };
  auto columnOf = [&](double c) {
    return static_cast<std::size_t>(
        std::lround((c - fromC) / (toC - fromC) * static_cast<double>(cols - 1)));
  };
  auto rowOf = [&](double speed) {
    // Row 0 is the top. A fan whose limits coincide has no span to divide by, so its speeds all
    // lie on the bottom row.
    if (!(high > low)) return rows - 1;
    const double share = std::clamp((speed - low) / (high - low), 0.0, 1.0);
    return static_cast<std::size_t>(std::lround((1 - share) * static_cast<double>(rows - 1)));
  };

  std::vector<std::vector<std::string>> cells(rows, std::vector<std::string>(cols, " "));
  // The row of the column before, noRow where it has none (g++'s optimiser takes an optional
  // here for one read before it is set).
  constexpr std::size_t noRow = std::numeric_limits<std::size_t>::max();
  std::size_t before = noRow;
  for (std::size_t x = 0; x < cols; ++x) {
    auto speed = curveSpeed(curve, tempAt(x), axis);
    if (!speed) {
      cells[rows - 1][x] = AUTOMATIC;
      before = noRow;
      continue;
    }
    const std::size_t row = rowOf(*speed);
    // A steep stretch fills the rows between one column and the next.
    std::size_t top = row, bottom = row;
    // If the last column was at row 8 and this one is at row 3, rows 3 to 7 are filled here. The
    // comparisons add 1 instead of subtracting it because the rows are unsigned, and noRow is
    // ruled out first since adding 1 to it would wrap.
    if (before != noRow && before > row + 1) bottom = before - 1;
    if (before != noRow && row > before + 1) top = before + 1;
    for (std::size_t r = top; r <= bottom; ++r) cells[r][x] = PATH;
    before = row;
  }
  bool automatic = false;
  // Points are placed after the path so that their marks replace it. An automatic point goes on
  // the bottom row, where its stretch was drawn.
  for (const CurvePoint& p : curve.points) {
    auto speed = pointSpeed(p.speed, axis);
    automatic = automatic || !speed;
    cells[speed ? rowOf(*speed) : rows - 1][columnOf(p.tempC)] = POINT;
  }

  std::string out = title + "\n";
  for (std::size_t r = 0; r < rows; ++r) {
    std::string left;
    if (r == 0) left = labels[0];
    if (r == rows / 2 && rows > 2) left = labels[1];
    if (r == rows - 1) left = labels[2];
    std::string line = std::string(labelWidth - columns(left), ' ') + left;
    line += left.empty() ? " \u2502" : " \u2524";
    for (const auto& c : cells[r]) line += c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  // The temperature axis: a tick every 10 °C (20 on a wide span), labelled where there is room.
  const double every = toC - fromC > 100 ? 20 : 10;
  std::string axisLine = std::string(labelWidth + 1, ' ') + "\u2514";
  std::string ticks(labelWidth + 2, ' ');
  std::vector<bool> tick(cols, false);
  // Ticks fall on multiples of the interval, not on the start of the axis: from 30 with ticks
  // every 20, the first is at 40.
  for (double c = std::ceil(fromC / every) * every; c <= toC; c += every) {
    const std::size_t x = columnOf(c);
    tick[x] = true;
    const std::string text = std::to_string(std::llround(c));
    const std::size_t at = labelWidth + 2 + x;
    // A label is left out if it would run into the previous one or past the width; its tick mark
    // is drawn all the same.
    if (ticks.size() <= at && at + text.size() <= width) {
      ticks += std::string(at - ticks.size(), ' ') + text;
      ticks += ' ';
    }
  }
  for (std::size_t x = 0; x < cols; ++x) axisLine += tick[x] ? "\u252c" : "\u2500";
  while (!ticks.empty() && ticks.back() == ' ') ticks.pop_back();
  out += axisLine + UNIT + "\n" + ticks + "\n";
  out += std::string(labelWidth + 2, ' ') + POINT + " a point";
  if (automatic) out += "  " + AUTOMATIC + " automatic";
  out += "\n";
  return out;
}

}  // namespace tavrin::cli
