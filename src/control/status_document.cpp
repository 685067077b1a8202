/*
 * Gathers the controller's state and turns it into the JSON status text. FanController::statusJSON
 * runs on the controller's queue, takes fresh readings from the engine, adds the session state
 * from life_ and fills a StatusInput. statusDocument then works from that struct alone, so it
 * needs neither the SMC nor the queue. The small helpers above it turn raw floats, mode bytes and
 * end reasons into the values the document shows.
 */
#include "control/status_document.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/number_text.h"
#include "base/version.h"
#include "control/fan_controller.h"
#include "control/fan_error.h"

namespace tavrin::control {

namespace {

// The shortest text that reads back as this float, as a double: the serializer then writes
// "45.3" rather than every digit of the float widened to double.
double shortestAsDouble(float value) {
  // Should the text not parse, the plain widened value is used, so a number is still written.
  return platform::parseDouble(platform::shortestText(value)).value_or(value);
}

}  // namespace

std::int64_t speedValue(float rpm) {
  constexpr float lowest = -9223372036854775808.0f;  // -2^63
  constexpr float beyond = 9223372036854775808.0f;   // 2^63
  // Converting an out-of-range float to an integer is undefined, so the range is checked first.
  // -2^63 itself fits the type but 2^63 does not, hence `<` on one side and `>=` on the other.
  if (!std::isfinite(rpm) || rpm < lowest || rpm >= beyond) return -1;
  return static_cast<std::int64_t>(rpm);
}

float roundToTenth(float celsius) {
  // 45.26 becomes 452.6, rounds to 453 and gives 45.3.
  return std::round(celsius * 10.0f) / 10.0f;
}

std::string_view modeName(std::int64_t mode) {
  switch (mode) {
    case 0:
      return "auto";
    case 1:
      return "manual";
    case 2:
      return "?";
    case 3:
      return "system";
    // An unreadable mode key arrives here as 255.
    default:
      return "unknown";
  }
}

std::string_view endName(EndReason why) {
  switch (why) {
    case EndReason::Auto:
      return "auto";
    case EndReason::Heartbeat:
      return "heartbeat";
    case EndReason::Temperature:
      return "temperature";
    case EndReason::Set:
      return "set";
    case EndReason::Start:
      return "start";
    case EndReason::Shutdown:
      return "shutdown";
    case EndReason::Sleep:
      return "sleep";
  }
  return "unknown";
}

std::string statusDocument(const StatusInput& input, StatusVersion version) {
  const bool v2 = version == StatusVersion::V2;
  try {
    // The ordered type keeps members in the order they are inserted.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [r, error] : input.fans) {
      nlohmann::ordered_json fan{{"index", r.index},
                                 {"actual", speedValue(r.actual)},
                                 {"target", speedValue(r.target)},
                                 {"min", speedValue(r.min)},
                                 {"max", speedValue(r.max)},
                                 {"mode", modeName(r.mode)}};
      // Version 2 carries the member for each fan, null when there is no error.
      if (v2) fan["error"] = error ? nlohmann::ordered_json(*error) : nullptr;
      list.push_back(std::move(fan));
    }
    nlohmann::ordered_json doc{{"fans", std::move(list)},
                               {"maxTempC", shortestAsDouble(roundToTenth(input.maxTempC))},
                               {"controlling", input.controlling},
                               {"root", input.root},
                               {"helper", "tavrin-fan"},
                               {"version", v2 ? 2 : 1}};
    if (v2) {
      doc["machine"] = {{"modeKey", input.machine.modeKey}, {"ftst", input.machine.ftst}};
      doc["daemonVersion"] = platform::RELEASE_VERSION;
      doc["endedBy"] = input.endedBy ? nlohmann::ordered_json(endName(*input.endedBy)) : nullptr;
      doc["overriding"] = input.overriding;
    }
    return doc.dump();
  } catch (...) {
    // dump() throws on text that is not valid UTF-8, for example.
    return "{}";
  }
}

std::optional<std::string> FanController::fanError(std::int64_t i, std::int64_t mode) const {
  // A fan being forced says why it is not; an owed one why it is not back.
  const ManualSession* s = life_.session();
  // An override drives every fan, including those the session's `desired` map does not hold.
  if (s != nullptr && (s->desired.contains(i) || s->overriding))
    return forcedFanError(access_.facts(i), mode);
  return access_.handBackError(i, mode);
}

std::string FanController::statusJSON(StatusVersion version) {
  // The engine is not thread-safe, so its reads happen inside the queue's job.
  return q_.sync([this, version] {
    StatusInput in;
    in.fans.reserve(static_cast<std::size_t>(engine_.count()));
    for (std::int64_t i = 0; i < engine_.count(); ++i) {
      FanStatus fan{engine_.reading(i), std::nullopt};
      fan.error = fanError(i, fan.reading.mode);  // with the mode just read
      in.fans.push_back(std::move(fan));
    }
    in.maxTempC = engine_.maxTempC();
    in.controlling = life_.session() != nullptr;
    in.root = platform_.root();
    // The suffix "md" gives the template "F%dmd".
    in.machine = {"F%d" + engine_.modeSuffix(), engine_.hasFtst()};
    in.endedBy = life_.endedBy();
    in.overriding = life_.session() != nullptr && life_.session()->overriding;
    return statusDocument(in, version);
  });
}

}  // namespace tavrin::control
