#include "status_view.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace tavrin::cli {
namespace {

using nlohmann::json;

bool isInteger(const json& v) {
  return v.is_number_integer();
}

constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::variant<Status, std::string> parseStatus(std::string_view body) {
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::string("the status is not JSON");
  if (!doc.is_object()) return std::string("the status is not a JSON object");

  auto member = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  const json* helper = member("helper");
  if (!helper || *helper != "tavrin-fan")
    return std::string("the status does not come from the fan helper");
  const json* version = member("version");
  if (!version || !isInteger(*version)) return std::string("the status has no version");
  if (*version != 1) {
    return "the status has version " + version->dump() + "; this client reads version 1";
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

  Status st;
  st.maxTempC = temp->get<double>();
  st.controlling = controlling->get<bool>();
  st.root = root->get<bool>();
  for (std::size_t i = 0; i < fans->size(); ++i) {
    const json& f = (*fans)[i];
    const std::string where = "fan entry " + std::to_string(i);
    if (!f.is_object()) return where + " is not an object";
    FanRow row;
    const std::array<std::pair<const char*, std::int64_t*>, 5> ints{{{"index", &row.index},
                                                                     {"actual", &row.actual},
                                                                     {"target", &row.target},
                                                                     {"min", &row.min},
                                                                     {"max", &row.max}}};
    for (auto [key, out] : ints) {
      auto it = f.find(key);
      if (it == f.end() || !isInteger(*it) ||
          (it->is_number_unsigned() && it->get<std::uint64_t>() > kMaxIndex)) {
        return where + " has no integer \"" + key + "\"";
      }
      *out = it->get<std::int64_t>();
    }
    auto mode = f.find("mode");
    if (mode == f.end() || !mode->is_string()) return where + " has no \"mode\" text";
    row.mode = mode->get<std::string>();
    if (row.index != static_cast<std::int64_t>(i)) {
      return where + " has index " + std::to_string(row.index);
    }
    st.fans.push_back(std::move(row));
  }
  return st;
}

std::string formatStatus(const Status& status) {
  const std::array<const char*, 6> heads{"FAN", "ACTUAL", "TARGET", "MIN", "MAX", "MODE"};
  std::vector<std::array<std::string, 6>> rows;
  auto speed = [](std::int64_t v) { return v < 0 ? std::string("-") : std::to_string(v); };
  for (const FanRow& f : status.fans) {
    rows.push_back({std::to_string(f.index), speed(f.actual), speed(f.target), speed(f.min),
                    speed(f.max), f.mode});
  }
  std::array<std::size_t, 6> width{};
  for (std::size_t c = 0; c < 6; ++c) {
    width[c] = std::char_traits<char>::length(heads[c]);
    for (const auto& r : rows) width[c] = std::max(width[c], r[c].size());
  }
  std::string out;
  auto line = [&](const std::array<std::string, 6>& cells) {
    for (std::size_t c = 0; c < 6; ++c) {
      if (c > 0) out += "  ";
      const std::string pad(width[c] - cells[c].size(), ' ');
      // Numbers right-aligned, the mode left-aligned and not padded at the line's end.
      out += c < 5 ? pad + cells[c] : cells[c];
    }
    out += '\n';
  };
  line({heads[0], heads[1], heads[2], heads[3], heads[4], heads[5]});
  for (const auto& r : rows) line(r);

  char temp[64];
  if (status.maxTempC > 0) {
    std::snprintf(temp, sizeof temp,
                  "%.1f \xC2\xB0"
                  "C",
                  status.maxTempC);
  } else {
    std::snprintf(temp, sizeof temp, "no sensor reading");
  }
  out += "\nhottest sensor  ";
  out += temp;
  out += "\nmanual control  ";
  out += status.controlling ? "yes" : "no";
  out += "\nrunning as root ";
  out += status.root ? "yes" : "no (fan writes fail)";
  out += '\n';
  return out;
}

}  // namespace tavrin::cli
