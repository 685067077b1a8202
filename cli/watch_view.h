#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "status_view.h"

namespace tavrin::cli {

// How `watch` draws: redrawn in place on a terminal that can address its cursor, one plain
// table per poll otherwise; colour only on such a terminal and without NO_COLOR (any
// non-empty value turns it off).
struct WatchStyle {
  bool screen = false;
  bool color = false;
};
WatchStyle watchStyle(bool terminal, const char* noColor, const char* term);

// One glyph per sample from "▁" (at or below `low`) to "█" (at or above `high`), a space for
// a missing sample; the newest sample last, on the right. Exactly `width` glyphs: a shorter
// history is padded on the left, a longer one shows only its newest samples. When the scale
// is empty (`high` not above `low`), samples above `high` are drawn full, the others at the
// bottom.
std::string sparkline(std::span<const std::optional<double>> samples, double low, double high,
                      std::size_t width);

// The last polls: the hottest temperature and each fan's actual speed (missing when the poll
// failed or the value was unreadable), and each fan's last known minimum and maximum.
class History {
 public:
  static constexpr std::size_t LENGTH = 60;

  void add(const Status& status);
  void addFailure();

  struct Fan {
    std::deque<std::optional<double>> actual;
    std::int64_t min = -1, max = -1;
  };
  const std::deque<std::optional<double>>& temperature() const { return temperature_; }
  const std::vector<Fan>& fans() const { return fans_; }

 private:
  static void push(std::deque<std::optional<double>>& series, std::optional<double> sample);

  std::deque<std::optional<double>> temperature_;
  std::vector<Fan> fans_;
};

struct Poll {
  std::string time;              // local time of this poll, "16:20:31"
  std::optional<Status> status;  // absent when the poll failed
  std::string failure;           // why it failed
  std::string lastAnswer;        // local time of the last poll that succeeded, "" if none
};

// The terminal's size in cells; 0 where unknown.
struct TerminalSize {
  std::size_t width = 0, height = 0;
};

// One frame of `watch`, ending in a newline: the poll line, the override mark, the table with
// speed meters (or the failure) and the summary; on a screen also the history. On a screen
// of a known size the frame fits it: below the full layout's size it leaves out, in this
// order, the sparklines' legend, the sparklines, the summary lines and the bars, and cuts
// what is still too wide or too tall, the poll line last.
std::string formatWatch(const Poll& poll, const History& history, double interval,
                        const WatchStyle& style, TerminalSize size = {});

// `line` cut to `width` columns (colour sequences kept whole and closed).
std::string cutToWidth(std::string_view line, std::size_t width);

}  // namespace tavrin::cli
