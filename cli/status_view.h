#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::cli {

struct FanRow {
  std::int64_t index = 0, actual = 0, target = 0, min = 0, max = 0;  // -1: unreadable
  std::string mode;
};

struct Status {
  std::vector<FanRow> fans;
  double maxTempC = 0;  // 0: no plausible sensor
  bool controlling = false;
  bool root = false;
};

// The daemon's status document, or why the body is not one.
std::variant<Status, std::string> parseStatus(std::string_view body);

// The table that `status` and `watch` print, ending in a newline.
std::string formatStatus(const Status& status);

}  // namespace tavrin::cli
