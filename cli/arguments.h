#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "curve.h"

namespace tavrin::cli {

// One FAN=RPM argument of `set`. An absent fan stands for "all".
struct FanSpeed {
  std::optional<std::int64_t> fan;
  float rpm = 0;
  std::string text;  // the argument as the user wrote it, for messages
};

enum class Verb { Help, Version, Status, Watch, Set, Auto, Doctor, Curve };

struct Command {
  Verb verb = Verb::Help;
  std::optional<Verb> topic;  // help: the command it is about, if any
  bool json = false;          // status, set, doctor
  bool live = false;          // doctor --try
  double interval = 1.0;      // watch, seconds
  bool hold = false;          // set
  std::vector<FanSpeed> speeds;
  // curve: its points or preset (parsed, unless they come from `configFile`), and how quietly
  // and how verbosely it runs; `interval` defaults to 2 s there.
  std::optional<Curve> curve;
  std::optional<std::string> configFile;
  bool show = false;   // draw the curve instead of running it
  bool quiet = false;  // errors only
  double hysteresisC = Quietness{}.hysteresisC;
};

struct ArgumentError {
  std::string message;  // names the offending argument
};

// The arguments after the program name.
std::variant<Command, ArgumentError> parseArguments(std::span<const std::string_view> args);

// The speed each fan gets, as the daemon reads the request: "all" reaches every fan of the
// machine, and later speeds win. Without the fan count, every fan named and one more that
// only "all" reaches.
std::map<std::size_t, float> speedsByFan(const std::vector<FanSpeed>& speeds,
                                         std::optional<std::int64_t> fanCount);

// True when some fan ends up forced (above 0); 0 only hands fans back.
bool forcesAFan(const std::vector<FanSpeed>& speeds, std::optional<std::int64_t> fanCount);

// The refusal of a --hold that forces no fan.
ArgumentError holdForcesNothing();

// A message naming the first speed whose fan the machine does not have, or nothing.
std::optional<std::string> checkFans(const std::vector<FanSpeed>& speeds, std::int64_t fanCount);

// The "/set" request target for the speeds, in the order given (later ones win in the daemon).
std::string setTarget(const std::vector<FanSpeed>& speeds);

// The whole usage, or the help of one command.
std::string usage();
std::string commandHelp(Verb verb);

}  // namespace tavrin::cli
