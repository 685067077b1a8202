#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::cli {

struct FanRow {
  std::int64_t index = 0, actual = 0, target = 0, min = 0, max = 0;  // -1: unreadable
  std::string mode;
  // Why the daemon cannot force the fan ("F0Md write refused: not privileged (0xe00002c1)");
  // absent when there is nothing to say or the daemon does not say it.
  std::optional<std::string> error = std::nullopt;
};

struct Status {
  // 2, the version this client asks for; 1 from a daemon older than the client, whose document
  // has no "overriding" (and, by the letter of it, no "endedBy" nor fan errors).
  std::int64_t version = 2;
  std::vector<FanRow> fans;
  double maxTempC = 0;  // 0: no plausible sensor
  bool controlling = false;
  bool root = false;
  // Why the last control session ended ("sleep", "heartbeat", "auto", "set", "temperature",
  // "start"); absent while in control, before any ended, or from a daemon that does not say.
  std::optional<std::string> endedBy;
  // The daemon's thermal override drove every fan to its maximum at its last tick; false from
  // a daemon that does not say (version 1).
  bool overriding = false;
};

// The daemon's status document, or why the body is not one.
std::variant<Status, std::string> parseStatus(std::string_view body);

// The daemon says its thermal override drives every fan at its maximum, whatever was asked.
// Only the daemon's word counts: it decides on the unrounded temperature, and a document that
// says 100.0 °C may come from 99.97 °C.
bool thermalOverride(const Status& status);

// What the summary says of a daemon that answers version 1, within 64 columns.
inline constexpr const char* OLDER_DAEMON =
    "older than this client: no override or fan errors shown";

struct TableStyle {
  bool meters = false;        // a SPEED column: the actual speed as a share of the maximum
  std::size_t barWidth = 20;  // ... and with the meters, a bar of it so wide (0: none)
  bool color = false;         // SGR colours for modes, meters and warnings
};

// The fan table, one line per fan under a heading line; a fan's error on a line of its own
// right under it.
std::string fanTable(const Status& status, const TableStyle& style = {});

// A few words on why control ended, from the status's "endedBy": "heartbeat lost".
std::string endedText(std::string_view endedBy);

// The hottest sensor, the control state (with why it ended, when known) and the root state,
// one line each; from a daemon older than the client, a line that says so.
std::string statusSummary(const Status& status, bool color = false);

// The table that `status` and `set` print: the fan table, an empty line, the summary.
std::string formatStatus(const Status& status);

// "43%": the actual speed as a share of the maximum, rounded; "-" when either is unknown or the
// maximum is 0.
std::string speedPercent(std::int64_t actual, std::int64_t max);

// `width` cells, the share of the maximum filled ("█") and the rest light ("░"), each cell
// rounded to the nearest; empty when the share is unknown. Speeds beyond the maximum fill it.
std::string speedBar(std::int64_t actual, std::int64_t max, std::size_t width);

// Wraps `text` in the SGR sequence `code` ("1;31") when `color`; else returns it unchanged.
std::string paint(std::string_view text, std::string_view code, bool color);

// The columns a text takes on a terminal: one per character (UTF-8), none for SGR colour
// sequences. The texts of the client hold no wide characters.
std::size_t columns(std::string_view text);

// "45.0 °C", or "no sensor reading" for 0.
std::string temperatureText(double celsius);

}  // namespace tavrin::cli
