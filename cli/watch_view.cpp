/*
 * Keeps the recent samples of each poll and draws them, with the current status, as a full-screen
 * frame or as plain log text. History takes one sample per series for each poll, with a gap where
 * a value is missing, and sparkline scales such a series to block glyphs. formatWatch asks
 * frameLines for ever smaller layouts until one fits the height, then cuts what remains to the
 * screen. A width of 0 means no limit throughout frameLines.
 */
#include "watch_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "base/number_text.h"

namespace tavrin::cli {
namespace {

constexpr double TEMP_LOW = 30, TEMP_HIGH = 110;

constexpr std::array<std::string_view, 8> LEVELS{"\u2581", "\u2582", "\u2583", "\u2584",
                                                 "\u2585", "\u2586", "\u2587", "\u2588"};

std::optional<double> sampleOf(std::int64_t rpm) {
  if (rpm < 0) return std::nullopt;
  return static_cast<double>(rpm);
}

}  // namespace

// A null `term` counts as a capable terminal; only "dumb" rules it out. Colour needs a capable
// terminal and a `noColor` that is null or empty, so "1" turns it off.
WatchStyle watchStyle(bool terminal, const char* noColor, const char* term) {
  const bool addressable = terminal && !(term != nullptr && std::string_view(term) == "dumb");
  return {addressable, addressable && (noColor == nullptr || *noColor == '\0')};
}

std::string sparkline(std::span<const std::optional<double>> samples, double low, double high,
                      std::size_t width) {
  const std::size_t shown = std::min(width, samples.size());
  // Fills up on the left, so the newest sample is always at the right edge: 3 samples in a width
  // of 10 follow 7 spaces. Series of different lengths thus still line up by poll.
  std::string out(width - shown, ' ');
  const double top = static_cast<double>(LEVELS.size() - 1);
  for (const auto& sample : samples.subspan(samples.size() - shown)) {
    if (!sample || !std::isfinite(*sample)) {
      out += ' ';
      continue;
    }
    double level = 0;
    if (high > low) {
      // From 30 to 110, a sample of 70 is halfway: 0.5 * 7 = 3.5 rounds to 4, the fifth glyph.
      // Samples outside the range are held to the lowest or highest glyph, which keeps the index
      // within LEVELS.
      level = std::clamp(std::round((*sample - low) / (high - low) * top), 0.0, top);
    } else if (*sample > high) {
      // Without a usable range there is nothing to divide by, so a sample above `high` shows full
      // and any other lowest.
      level = top;
    }
    out += LEVELS[static_cast<std::size_t>(level)];
  }
  return out;
}

void History::push(std::deque<std::optional<double>>& series, std::optional<double> sample) {
  series.push_back(sample);
  if (series.size() > LENGTH) series.pop_front();
}

void History::add(const Status& status) {
  push(temperature_, status.maxTempC > 0 ? std::optional<double>(status.maxTempC) : std::nullopt);
  // Another machine (a daemon restarted with other fans): its fans' past is not theirs.
  if (fans_.size() != status.fans.size()) fans_.assign(status.fans.size(), Fan{});
  for (std::size_t i = 0; i < fans_.size(); ++i) {
    const FanRow& row = status.fans[i];
    push(fans_[i].actual, sampleOf(row.actual));
    // Limits that cannot be read now leave the scale of the samples already drawn.
    if (row.min >= 0 && row.max > 0) {
      fans_[i].min = row.min;
      fans_[i].max = row.max;
    }
  }
}

// Adds a gap to every series, so failed polls take up a column as well; the fans' limits stay as
// last read.
void History::addFailure() {
  push(temperature_, std::nullopt);
  for (Fan& fan : fans_) push(fan.actual, std::nullopt);
}

namespace {

// What a frame shows, from the most to the least.
struct Parts {
  bool legend = true, sparklines = true, summary = true, bars = true;
};
// One more than the number of flags in Parts; layout() drops one flag per level.
constexpr std::size_t LAYOUTS = 5;

Parts layout(std::size_t level) {
  // The values follow the order of the members of Parts, so the two must change together. Level 0
  // keeps everything, and level 2 has lost the legend and sparklines but keeps the summary and
  // bars.
  return {level < 1, level < 2, level < 3, level < 4};
}

constexpr std::size_t LABEL_WIDTH = 8;   // "hottest ", "fan 0   "
constexpr std::size_t VALUE_WIDTH = 12;  // "  110.0 °C", "  5800 RPM"
constexpr std::size_t MIN_SPARKLINE = 10;
constexpr std::size_t FULL_BAR = 20, MIN_BAR = 5;

std::vector<std::string> frameLines(const Poll& poll, const History& history, double interval,
                                    const WatchStyle& style, const Parts& parts,
                                    std::size_t width) {
  const bool color = style.color;
  std::vector<std::string> lines;
  std::string head = "last poll " + poll.time;
  const std::string hint = "  (every " + platform::shortestText(interval) + " s; Ctrl-C to stop)";
  // A narrow terminal keeps the time and drops the hint.
  if (width == 0 || columns(head + hint) <= width) head += hint;
  lines.push_back(head);
  lines.emplace_back();
  // Splits a text into lines so that the frame's height can be counted. A final newline adds no
  // empty line, while empty lines inside are kept.
  auto add = [&](const std::string& text) {
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = std::min(text.find('\n', start), text.size());
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  };
  if (poll.status) {
    const Status& status = *poll.status;
    if (thermalOverride(status)) {
      lines.push_back(paint(
          "THERMAL OVERRIDE \u2014 every fan at maximum (" + temperatureText(status.maxTempC) + ")",
          "1;7;31", color));
      lines.emplace_back();
    }
    // The bars as wide as the screen leaves them, up to 20 cells; none below 5.
    std::size_t bar = parts.bars ? FULL_BAR : 0;
    if (bar > 0 && width > 0) {
      const std::string bare = fanTable(status, {.meters = true, .barWidth = 0});
      // The heading line stands for the widest row without a bar, as "SPEED" is as long as the
      // longest percentage, ">999%"; the 1 is the space before the bar. If that makes 47, a width
      // of 60 leaves 13 cells, and a width of 50 leaves 3, too few for a bar.
      const std::size_t used = columns(bare.substr(0, bare.find('\n'))) + 1;
      bar = std::min(bar, width > used ? width - used : 0);
      if (bar < MIN_BAR) bar = 0;
    }
    add(fanTable(status, {.meters = true, .barWidth = bar, .color = color}));
    if (parts.summary) {
      lines.emplace_back();
      add(statusSummary(status, color));
    }
  } else {
    lines.push_back(paint("daemon unreachable \u2014 retrying", "1;31", color));
    lines.push_back(poll.failure);
    lines.push_back(poll.lastAnswer.empty() ? std::string("no answer yet")
                                            : "last answer " + poll.lastAnswer);
  }

  // A log of polls has the history in the log itself.
  if (!style.screen || !parts.sparklines) return lines;
  std::size_t glyphs = History::LENGTH;
  if (width != 0)
    glyphs =
        std::min(glyphs, width > LABEL_WIDTH + VALUE_WIDTH ? width - LABEL_WIDTH - VALUE_WIDTH : 0);
  if (glyphs < MIN_SPARKLINE) return lines;
  lines.emplace_back();
  const std::string legend =
      "last " + std::to_string(glyphs) +
      " polls: hottest sensor from 30 to 110 \u00b0C, each fan from min to max";
  if (parts.legend && (width == 0 || columns(legend) <= width)) lines.push_back(legend);
  const auto& temps = history.temperature();
  std::string hottest =
      "hottest " + sparkline(std::vector(temps.begin(), temps.end()), TEMP_LOW, TEMP_HIGH, glyphs);
  // The value is shown only if the newest sample has one; after a failed poll the line ends with
  // the gap.
  if (!temps.empty() && temps.back()) hottest += "  " + temperatureText(*temps.back());
  lines.push_back(hottest);
  for (std::size_t i = 0; i < history.fans().size(); ++i) {
    const History::Fan& fan = history.fans()[i];
    std::string label = "fan " + std::to_string(i);
    // Pads to the common width but always leaves a space after the number, even when the label
    // alone fills it.
    label.resize(std::max<std::size_t>(label.size() + 1, LABEL_WIDTH), ' ');
    std::string line =
        label + sparkline(std::vector(fan.actual.begin(), fan.actual.end()),
                          static_cast<double>(fan.min), static_cast<double>(fan.max), glyphs);
    if (!fan.actual.empty() && fan.actual.back()) {
      line += "  " + std::to_string(std::llround(*fan.actual.back())) + " RPM";
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::string cutToWidth(std::string_view line, std::size_t width) {
  std::string out;
  std::size_t used = 0;
  bool painted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      const auto end = std::min(line.find('m', i), line.size() - 1);
      // Escape sequences are copied whole and take no width, since a sequence cut in half would
      // garble the terminal's output.
      out.append(line.substr(i, end + 1 - i));
      painted = true;
      i = end;
      continue;
    }
    const bool starts = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    if (starts && used == width) {
      // The sequence that ends the colour may lie in the part cut off, so a reset is added to stop
      // the colour running into later lines: a red "error" cut to 3 becomes a red "err" and a
      // reset.
      if (painted) out += "\x1b[0m";
      return out;
    }
    if (starts) ++used;
    out += line[i];
  }
  return out;
}

std::string formatWatch(const Poll& poll, const History& history, double interval,
                        const WatchStyle& style, TerminalSize size) {
  // If either dimension is unknown, the full layout is used and nothing is cut.
  const bool sized = style.screen && size.width > 0 && size.height > 0;
  std::vector<std::string> lines;
  if (!sized) {
    lines = frameLines(poll, history, interval, style, Parts{}, 0);
  } else {
    // The fullest layout as tall as the screen, else the least; each part fits the width by
    // itself (narrower bars and sparklines, no legend), and what is left is cut.
    for (std::size_t level = 0; level < LAYOUTS; ++level) {
      lines = frameLines(poll, history, interval, style, layout(level), size.width);
      if (lines.size() <= size.height) break;
    }
    // Even the smallest layout can be too tall; the top lines stay, with the poll time first.
    if (lines.size() > size.height) lines.resize(size.height);
    for (std::string& l : lines) l = cutToWidth(l, size.width);
  }
  std::string out;
  for (const std::string& l : lines) out += l + '\n';
  return out;
}

}  // namespace tavrin::cli
