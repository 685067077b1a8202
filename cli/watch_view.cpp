/*
 * Draws the frames of `watch` and keeps the samples behind its sparklines. `History` takes in one
 * status or failure per poll and holds a bounded series for the temperature and for each fan.
 * `formatWatch` only reads it, so a poll must be added before its frame is drawn to appear in the
 * sparklines. `watchStyle` decides whether the history and the colours are shown at all.
 */
#include "watch_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "platform/number_text.h"

namespace tavrin::cli {
namespace {

// The caption in `formatWatch` spells out these limits as text and has to change along with them.
constexpr double TEMP_LOW = 30, TEMP_HIGH = 110;

constexpr std::array<std::string_view, 8> LEVELS{"\u2581", "\u2582", "\u2583", "\u2584",
                                                 "\u2585", "\u2586", "\u2587", "\u2588"};

std::optional<double> sampleOf(std::int64_t rpm) {
  if (rpm < 0) return std::nullopt;
  return static_cast<double>(rpm);
}

}  // namespace

WatchStyle watchStyle(bool terminal, const char* noColor, const char* term) {
  // An unset TERM still counts as addressable; only "dumb" rules a terminal out, and that turns
  // colour off too.
  const bool addressable = terminal && !(term != nullptr && std::string_view(term) == "dumb");
  return {addressable, addressable && (noColor == nullptr || *noColor == '\0')};
}

std::string sparkline(std::span<const std::optional<double>> samples, double low, double high,
                      std::size_t width) {
  const std::size_t shown = std::min(width, samples.size());
  std::string out(width - shown, ' ');
  const double top = static_cast<double>(LEVELS.size() - 1);
  for (const auto& sample : samples.subspan(samples.size() - shown)) {
    // NaN would pass through the clamp below, and converting it to an index is undefined, so it is
    // drawn as a gap.
    if (!sample || !std::isfinite(*sample)) {
      out += ' ';
      continue;
    }
    double level = 0;
    if (high > low) {
      // On a scale from 30 to 110, 70 gives 40 / 80 * 7 = 3.5, which rounds to level 4, the fifth
      // glyph. Clamping comes before the conversion to an index, so samples off the scale stay
      // within `LEVELS`.
      level = std::clamp(std::round((*sample - low) / (high - low) * top), 0.0, top);
    } else if (*sample > high) {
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
  // A temperature of 0 means no sensor reading, so it is stored as a gap and not as a very cold
  // sample.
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

// Every series gets a gap, so that a column of the sparklines stands for the same poll in all of
// them.
void History::addFailure() {
  push(temperature_, std::nullopt);
  for (Fan& fan : fans_) push(fan.actual, std::nullopt);
}

std::string formatWatch(const Poll& poll, const History& history, double interval,
                        const WatchStyle& style) {
  const bool color = style.color;
  std::string out = "last poll " + poll.time + "  (every " + platform::shortestText(interval) +
                    " s; Ctrl-C to stop)\n\n";
  if (poll.status) {
    const Status& status = *poll.status;
    if (thermalOverride(status)) {
      out += paint(
          "THERMAL OVERRIDE \u2014 every fan at maximum (" + temperatureText(status.maxTempC) + ")",
          "1;7;31", color);
      out += "\n\n";
    }
    out += fanTable(status, {.meters = true, .color = color});
    out += '\n';
    out += statusSummary(status, color);
  } else {
    out += paint("daemon unreachable \u2014 retrying", "1;31", color);
    out += '\n';
    out += poll.failure + '\n';
    out +=
        poll.lastAnswer.empty() ? std::string("no answer yet") : "last answer " + poll.lastAnswer;
    out += '\n';
  }

  if (!style.screen) return out;  // a log of polls: the history is in the log itself
  out += "\nlast " + std::to_string(History::LENGTH) +
         " polls: hottest sensor from 30 to 110 \u00b0C, each fan from min to max\n";
  // `sparkline` takes a span, which needs contiguous storage; a deque has none, hence the copies
  // into vectors here and for the fans.
  const auto& temps = history.temperature();
  out += "hottest " +
         sparkline(std::vector(temps.begin(), temps.end()), TEMP_LOW, TEMP_HIGH, History::LENGTH);
  // The figure belongs to the newest poll, so after a failure it is left out and no older reading
  // stands in for it.
  if (!temps.empty() && temps.back()) out += "  " + temperatureText(*temps.back());
  out += '\n';
  for (std::size_t i = 0; i < history.fans().size(); ++i) {
    const History::Fan& fan = history.fans()[i];
    std::string label = "fan " + std::to_string(i);
    // Eight characters match "hottest ", so the sparklines start in one column: "fan 0" gains
    // three spaces. A longer label still keeps one space before its samples.
    label.resize(std::max<std::size_t>(label.size() + 1, 8), ' ');
    out += label + sparkline(std::vector(fan.actual.begin(), fan.actual.end()),
                             static_cast<double>(fan.min), static_cast<double>(fan.max),
                             History::LENGTH);
    if (!fan.actual.empty() && fan.actual.back()) {
      out += "  " + std::to_string(std::llround(*fan.actual.back())) + " RPM";
    }
    out += '\n';
  }
  return out;
}

}  // namespace tavrin::cli
