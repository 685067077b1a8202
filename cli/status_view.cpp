/*
 * Checks the daemon's JSON status and turns a Status into text for a terminal. parseStatus either
 * fills a whole Status or returns one sentence about the first thing wrong, so the printing code
 * never meets a half-read document. The printing functions keep no state and depend only on their
 * arguments: fanTable builds the rows from the percent, bar and colour helpers, statusSummary
 * writes the lines below, and formatStatus joins the two. Column widths are measured on plain text
 * and colour goes on separately, because escape sequences take bytes but no columns.
 */
#include "status_view.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/number_text.h"

namespace tavrin::cli {
namespace {

using nlohmann::json;

// True for signed and unsigned JSON integers alike, so a value above the int64 range still passes
// and needs its own check; 2.0 is a float and fails.
bool isInteger(const json& v) {
  return v.is_number_integer();
}

// The JSON library keeps non-negative integers as unsigned 64-bit. One above this limit would turn
// negative when read as int64, and a negative speed means "unreadable" here.
constexpr std::uint64_t MAX_INDEX = std::numeric_limits<std::int64_t>::max();

constexpr double OVERRIDE_C = 100;  // where the daemon's thermal override begins

// A text member; null, absent or of another type is no text (the daemon adds members).
std::optional<std::string> optionalText(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text from the daemon, made safe for a terminal: no control characters, and short.
std::string printable(std::string_view text, std::size_t most) {
  std::string out;
  std::size_t shown = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // UTF-8 continuation bytes have the form 10xxxxxx. Counting only the other bytes counts
    // characters, and the cut below then never splits one.
    const bool starts = (byte & 0xC0) != 0x80;
    // Tested before the character is added, so a text of exactly `most` characters stays whole:
    // with 3, "abc" is unchanged and "abcd" becomes "abc...".
    if (starts && shown == most) return out + "...";
    if (starts) ++shown;
    out += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
  return out;
}

}  // namespace

std::variant<Status, std::string> parseStatus(std::string_view body) {
  // With exceptions off, malformed input yields a discarded value, which must be tested before
  // anything else is asked of the document.
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::string("the status is not JSON");
  if (!doc.is_object()) return std::string("the status is not a JSON object");

  // The pointers returned point into `doc` and hold only while it lives, to the end of
  // parseStatus; null means the member is absent.
  auto member = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const json* helper = member("helper");
  // A JSON value of another type simply compares unequal to the text, so no type check is needed
  // first.
  if (!helper || *helper != "tavrin-fan")
    return std::string("the status does not come from the fan helper");
  const json* version = member("version");
  if (!version || !isInteger(*version)) return std::string("the status has no version");
  // Checked before the other members, so a document of an unknown version is reported as such and
  // not as one with a member missing.
  if (*version != 1 && *version != 2) {
    return "the status has version " + version->dump() + "; this client reads versions 1 and 2";
  }
  const json* fans = member("fans");
  const json* temp = member("maxTempC");
  const json* controlling = member("controlling");
  const json* root = member("root");
  if (!fans || !fans->is_array()) return std::string("the status has no \"fans\" array");
  if (!temp || !temp->is_number()) return std::string("the status has no numeric \"maxTempC\"");
  if (!controlling || !controlling->is_boolean()) {
    return std::string("the status has no boolean \"controlling\"");
  }
  if (!root || !root->is_boolean()) return std::string("the status has no boolean \"root\"");
  if (fans->empty()) return std::string("the status lists no fans");

  const json* overriding = member("overriding");
  const bool v2 = *version == 2;
  // Version 1 may lack this member, so the pointer can still be null after this check; later uses
  // must test `v2` first.
  if (v2 && (!overriding || !overriding->is_boolean())) {
    return std::string("the status has no boolean \"overriding\"");
  }

  Status st;
  st.version = version->get<std::int64_t>();
  st.overriding = v2 && overriding->get<bool>();
  st.maxTempC = temp->get<double>();
  st.controlling = controlling->get<bool>();
  st.root = root->get<bool>();
  st.endedBy = optionalText(doc, "endedBy");
  for (std::size_t i = 0; i < fans->size(); ++i) {
    const json& f = (*fans)[i];
    const std::string where = "fan entry " + std::to_string(i);
    if (!f.is_object()) return where + " is not an object";
    FanRow row;
    // Ties each key to the field it fills, so one loop applies the same checks to all five. The
    // pointers lead into `row`, which must therefore be moved into the list only after the loop.
    const std::array<std::pair<const char*, std::int64_t*>, 5> ints{{{"index", &row.index},
                                                                     {"actual", &row.actual},
                                                                     {"target", &row.target},
                                                                     {"min", &row.min},
                                                                     {"max", &row.max}}};
    for (auto [key, out] : ints) {
      auto it = f.find(key);
      if (it == f.end() || !isInteger(*it) ||
          (it->is_number_unsigned() && it->get<std::uint64_t>() > MAX_INDEX)) {
        return where + " has no integer \"" + key + "\"";
      }
      *out = it->get<std::int64_t>();
    }
    auto mode = f.find("mode");
    if (mode == f.end() || !mode->is_string()) return where + " has no \"mode\" text";
    row.mode = mode->get<std::string>();
    row.error = optionalText(f, "error");
    // The index must equal the position, which rules out gaps, duplicates and reordering: a second
    // entry with index 2 gives "fan entry 1 has index 2". Code that pairs fans by position relies
    // on this.
    if (row.index != static_cast<std::int64_t>(i)) {
      return where + " has index " + std::to_string(row.index);
    }
    st.fans.push_back(std::move(row));
  }
  return st;
}

bool thermalOverride(const Status& status) {
  return status.overriding;
}

std::string paint(std::string_view text, std::string_view code, bool color) {
  // Empty text gets no sequences, so callers can paint a bar that may be empty without a check.
  // The closing reset ends every attribute, so painted text should not be nested inside other
  // painted text.
  if (!color || text.empty()) return std::string(text);
  std::string out = "\x1b[";
  out += code;
  out += 'm';
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string speedPercent(std::int64_t actual, std::int64_t max) {
  // Covers an unreadable speed (-1) and also keeps a maximum of 0 out of the division.
  if (actual < 0 || max <= 0) return "-";
  const double share = 100.0 * static_cast<double>(actual) / static_cast<double>(max);
  // Caps the text at five characters, however far the speed is above the maximum. For ordinary
  // values, 2500 of 5800 is 43.1 and gives "43%".
  if (share > 999) return ">999%";
  return std::to_string(std::llround(share)) + "%";
}

std::string speedBar(std::int64_t actual, std::int64_t max, std::size_t width) {
  if (actual < 0 || max <= 0) return "";
  // The cap at 1 makes a speed beyond the maximum fill the bar and no more. With 20 cells, 2500 of
  // 5800 is 8.6 and fills 9.
  const double share = std::min(1.0, static_cast<double>(actual) / static_cast<double>(max));
  const auto filled =
      std::min(width, static_cast<std::size_t>(std::llround(share * static_cast<double>(width))));
  std::string out;
  for (std::size_t i = 0; i < width; ++i) out += i < filled ? "\u2588" : "\u2591";
  return out;
}

std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      // Jumps to the "m" that ends the sequence. Without one, find returns npos and the minimum
      // picks the last byte, which ends the loop.
      i = std::min(text.find('m', i), text.size() - 1);
      continue;
    }
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string temperatureText(double celsius) {
  // Negative values count as no reading too, not only 0.
  if (celsius <= 0) return "no sensor reading";
  // On the same side of the override's 100 °C as the reading itself.
  return platform::tenthsOnItsSide(celsius, OVERRIDE_C) + " \u00b0C";
}

namespace {

// Colours: automatic kinds green or cyan, forced yellow, unknown red.
std::string_view modeColor(std::string_view mode) {
  if (mode == "auto") return "32";
  if (mode == "system") return "36";
  if (mode == "manual") return "33";
  return "31";
}

std::string_view shareColor(std::int64_t actual, std::int64_t max) {
  // The same test as in speedBar, so the empty colour code only ever goes with an empty bar, which
  // paint leaves alone.
  if (actual < 0 || max <= 0) return "";
  const double share = static_cast<double>(actual) / static_cast<double>(max);
  // Of a maximum of 5800, 2500 (0.43) is green, 4500 (0.78) yellow and 5000 (0.86) red.
  return share < 0.6 ? "32" : share < 0.85 ? "33" : "31";
}

constexpr std::size_t ERROR_COLUMNS = 68;  // "     error: " and the text: 80 columns

struct Cell {
  std::string text;        // plain, for the width
  std::string shown = "";  // with colour, when it differs
};

}  // namespace

std::string fanTable(const Status& status, const TableStyle& style) {
  std::vector<std::string> heads{"FAN", "ACTUAL", "TARGET", "MIN", "MAX", "MODE"};
  if (style.meters) heads.emplace_back("SPEED");
  // Inside this function the name hides the function columns() and means the number of table
  // columns.
  const std::size_t columns = heads.size();
  // Depends on the order of `heads`: FAN to MAX are the first five. A column added or moved among
  // them needs this count changed too.
  const std::size_t numbers = 5;  // right-aligned; the rest left-aligned

  auto speed = [](std::int64_t v) { return v < 0 ? std::string("-") : std::to_string(v); };
  std::vector<std::vector<Cell>> rows;
  for (const FanRow& f : status.fans) {
    std::vector<Cell> row{{std::to_string(f.index)},
                          {speed(f.actual)},
                          {speed(f.target)},
                          {speed(f.min)},
                          {speed(f.max)},
                          {f.mode}};
    // The mode must be the last cell at this point, so this has to come before the SPEED cell is
    // added.
    row.back().shown = paint(f.mode, modeColor(f.mode), style.color);
    if (style.meters) {
      std::string percent = speedPercent(f.actual, f.max);
      // Pads to four characters, as in " 43%" and "100%", so that the bars start in the same
      // column; ">999%" is already longer and stays as it is.
      percent.insert(0, percent.size() < 4 ? 4 - percent.size() : 0, ' ');
      const std::string bar = style.barWidth > 0 ? speedBar(f.actual, f.max, style.barWidth) : "";
      std::string text = percent;
      std::string shown = percent;
      if (!bar.empty()) {
        text.append(" ").append(bar);
        shown.append(" ");
      }
      shown.append(paint(bar, shareColor(f.actual, f.max), style.color));
      row.push_back({std::move(text), std::move(shown)});
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::size_t> width(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    width[c] = heads[c].size();
    // These are bytes, not columns. A bar cell takes three bytes, so the SPEED width comes out too
    // large, which does not show because the last column gets no padding.
    for (const auto& r : rows) width[c] = std::max(width[c], r[c].text.size());
  }
  std::string out;
  auto line = [&](const std::vector<Cell>& cells) {
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) out += "  ";
      const Cell& cell = cells[c];
      // The subtraction cannot wrap below zero, since the width is the largest size among the
      // heading and all rows.
      const std::string pad(width[c] - cell.text.size(), ' ');
      const std::string& shown = cell.shown.empty() ? cell.text : cell.shown;
      // Numbers right-aligned, text left-aligned, and no padding at the line's end.
      if (c < numbers) {
        out += pad + shown;
      } else {
        out += shown;
        if (c + 1 < columns) out += pad;
      }
    }
    out += '\n';
  };
  std::vector<Cell> headCells;
  headCells.reserve(heads.size());
  for (const auto& h : heads) headCells.push_back({h});
  line(headCells);
  // Row i belongs to fan i because the rows were built from status.fans in order.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    line(rows[i]);
    // Under the fan's row, within 80 columns whatever the table's width.
    if (const auto& error = status.fans[i].error) {
      out +=
          "     " + paint("error: " + printable(*error, ERROR_COLUMNS), "31", style.color) + '\n';
    }
  }
  return out;
}

// Known reasons become fixed words; an unknown one is shown as sent, with control characters
// replaced and its length cut: "maintenance-window" becomes "maintenance-w...".
std::string endedText(std::string_view endedBy) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> reasons{{
      {"sleep", "system sleep"},
      {"heartbeat", "heartbeat lost"},
      {"auto", "auto requested"},
      {"set", "set to automatic"},
      {"temperature", "temperature lost"},
      {"start", "daemon started"},
  }};
  for (const auto& [key, text] : reasons) {
    if (key == endedBy) return std::string(text);
  }
  return printable(endedBy, 13);  // with "...", as long as the longest above
}

std::string statusSummary(const Status& status, bool color) {
  // Each label is padded to 16 columns so that the values line up; a new line here should keep to
  // that.
  std::string out = "hottest sensor  " + temperatureText(status.maxTempC);
  out += "\nmanual control  ";
  out += status.controlling ? paint("yes", "33", color) : std::string("no");
  if (!status.controlling && status.endedBy) out += " (ended: " + endedText(*status.endedBy) + ")";
  if (thermalOverride(status)) {
    out += " " + paint("(thermal override: every fan at maximum)", "1;31", color);
  }
  out += "\nrunning as root ";
  out += status.root ? std::string("yes") : paint("no (fan writes fail)", "1;31", color);
  out += '\n';
  if (status.version < 2) out += std::string("daemon          ") + OLDER_DAEMON + '\n';
  return out;
}

std::string formatStatus(const Status& status) {
  return fanTable(status) + "\n" + statusSummary(status);
}

}  // namespace tavrin::cli
