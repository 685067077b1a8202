/*
 * Turns the client's command line into one checked Command or a single ArgumentError, and builds
 * the request target and help texts that go with it. parseArguments works in passes: it looks for
 * a help flag, walks the arguments once to sort them into command, options and operands, then runs
 * the checks that need the command to be known. Operands of set go through parseSpeed, those of
 * curve through parseCurveArguments, and the remaining commands refuse them. speedsByFan is the
 * one place that resolves "all" and repeated fans, and forcesAFan rests on it. The functions share
 * no mutable state, so each call stands alone.
 */
#include "arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <type_traits>

#include "base/number_text.h"

namespace tavrin::cli {
namespace {

// The whole text has to be the number. from_chars stops at the first character it can't use and
// still reports success, so "12x" gives 12 with ptr at the "x"; only the comparison with end
// refuses it. A value too large for T comes back as an error code and is refused too.
template <class T>
std::optional<T> wholeNumber(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// Plain decimals and exponents only: no leading '+', no hexadecimal, and "inf"/"nan" are
// refused by the finiteness test.
template <class T>
std::optional<T> finiteNumber(std::string_view text) {
  std::optional<T> value;
  // T picks the parser: parseSpeed asks for float, the type of FanSpeed::rpm, while the interval
  // and the hysteresis ask for double.
  if constexpr (std::is_same_v<T, float>) {
    value = platform::parseFloat(text);
  } else {
    value = platform::parseDouble(text);
  }
  // Callers rely on this for their range tests: with NaN both "< 0.5" and "> 4" are false, so a
  // NaN let through here would count as within range.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// Splits FAN=RPM at its single '=' and checks the fan before the speed, so an argument wrong on
// both sides is reported for its fan. "0=2500" gives fan 0 and rpm 2500; "all=3000" leaves fan
// empty, which is how the functions below recognise "all". Whether the machine has that fan is not
// known here; checkFans tests it once the count is.
std::variant<FanSpeed, ArgumentError> parseSpeed(std::string_view arg) {
  const std::string quoted = "'" + std::string(arg) + "'";
  const auto eq = arg.find('=');
  // Refuses no '=', a second one ("0=1=2"), and an empty side ("=2500", "0="). After this test
  // both parts below hold at least one character.
  if (eq == std::string_view::npos || arg.find('=', eq + 1) != std::string_view::npos || eq == 0 ||
      eq + 1 == arg.size()) {
    return ArgumentError{"malformed fan speed " + quoted +
                         ": expected FAN=RPM, e.g. 0=2500 or all=3000"};
  }
  const std::string_view fanText = arg.substr(0, eq);
  const std::string_view rpmText = arg.substr(eq + 1);
  FanSpeed speed;
  speed.text = std::string(arg);
  if (fanText != "all") {
    // Digits only: a sign or a leading "f" would be read differently by the daemon.
    for (char c : fanText) {
      if (c < '0' || c > '9') {
        return ArgumentError{quoted + ": '" + std::string(fanText) +
                             "' is not a fan index (a number from 0, or all)"};
      }
    }
    // The loop above leaves only digits, so what can still fail is the size: a 20-digit index such
    // as 99999999999999999999 doesn't fit in 64 bits. Leading zeros are accepted, so "007" is fan
    // 7.
    auto fan = wholeNumber<std::int64_t>(fanText);
    if (!fan) {
      return ArgumentError{quoted + ": '" + std::string(fanText) + "' is not a fan index"};
    }
    speed.fan = *fan;
  }
  auto rpm = finiteNumber<float>(rpmText);
  if (!rpm) {
    return ArgumentError{quoted + ": speed '" + std::string(rpmText) + "' is not a number"};
  }
  // 0 must pass: it is the request to hand the fan back, not a missing value.
  if (*rpm < 0) {
    return ArgumentError{quoted + ": speed must be 0 (automatic) or more"};
  }
  speed.rpm = *rpm;
  return speed;
}

// The single source of command names: verbNamed, commandList and the error messages take them from
// here. Version gets the empty string because it is an option rather than a command; a new command
// needs both a case here and an entry in COMMANDS, or it can't be typed.
std::string verbName(Verb v) {
  switch (v) {
    case Verb::Status:
      return "status";
    case Verb::Watch:
      return "watch";
    case Verb::Set:
      return "set";
    case Verb::Auto:
      return "auto";
    case Verb::Help:
      return "help";
    case Verb::Doctor:
      return "doctor";
    case Verb::Curve:
      return "curve";
    default:
      return "";
  }
}

// Every command, in the order the usage lists them.
constexpr Verb COMMANDS[] = {Verb::Status, Verb::Watch,  Verb::Set, Verb::Curve,
                             Verb::Auto,   Verb::Doctor, Verb::Help};

// Exact, case-sensitive match: "Set" and "stat" name nothing. An empty argument matches nothing
// either, as long as COMMANDS holds no verb whose name is empty.
std::optional<Verb> verbNamed(std::string_view name) {
  for (Verb v : COMMANDS) {
    if (verbName(v) == name) return v;
  }
  return std::nullopt;
}

// "status, watch, set, curve, auto, doctor, help"
std::string commandList() {
  std::string list;
  for (std::size_t i = 0; i < std::size(COMMANDS); ++i) {
    if (i > 0) list += ", ";
    list += verbName(COMMANDS[i]);
  }
  return list;
}

// The rest of `curve` once its options are known: the interval within the heartbeat's limit,
// the hysteresis, and the curve itself checked before anything is sent.
std::optional<ArgumentError> parseCurveArguments(Command& cmd,
                                                 const std::vector<std::string_view>& positional,
                                                 std::optional<std::string_view> intervalText,
                                                 std::optional<std::string_view> hysteresisText) {
  // Replaces both the 1 s default of Command and any value parseArguments has already stored, so
  // curve starts from its own default and then applies its own limits.
  cmd.interval = 2.0;
  if (intervalText) {
    auto seconds = finiteNumber<double>(*intervalText);
    // Narrower than the 0.1 to 3600 that parseArguments has tested by now. "--interval 5" passes
    // there and is refused here; "--interval 5000" never gets this far and is reported with the
    // wider range.
    if (!seconds || *seconds < 0.5 || *seconds > 4) {
      return ArgumentError{"'--interval " + std::string(*intervalText) +
                           "': a curve polls every 0.5 to 4 seconds (control lapses after 6)"};
    }
    cmd.interval = *seconds;
  }
  // Without the option cmd.hysteresisC keeps its initial value from Quietness, so that default
  // isn't repeated here.
  if (hysteresisText) {
    auto margin = finiteNumber<double>(*hysteresisText);
    if (!margin || *margin < 0 || *margin > 20) {
      return ArgumentError{"'--hysteresis " + std::string(*hysteresisText) +
                           "': expected a number of \u00b0C from 0 to 20"};
    }
    cmd.hysteresisC = *margin;
  }
  // Points come from the file or from the command line, not both. cmd.curve stays empty on this
  // path, so whoever runs the command has to load the curve from configFile first.
  if (cmd.configFile) {
    if (!positional.empty()) {
      return ArgumentError{"unexpected argument '" + std::string(positional.front()) +
                           "': the curve comes from --config"};
    }
    return std::nullopt;
  }
  // The other path that succeeds with an empty cmd.curve. A caller must look at show and
  // configFile before it dereferences the curve.
  if (positional.empty() && cmd.show) return std::nullopt;  // every preset
  auto curve = parseCurve(positional);
  if (auto* err = std::get_if<CurveError>(&curve)) return ArgumentError{err->message};
  cmd.curve = std::get<Curve>(std::move(curve));
  return std::nullopt;
}

}  // namespace

// The order of the passes decides which message the user sees: help first, then the errors of the
// walk from left to right, then options that don't suit the command, then the interval, and the
// operands last. The first problem ends the call, and the partly filled cmd is dropped.
std::variant<Command, ArgumentError> parseArguments(std::span<const std::string_view> args) {
  Command cmd;
  std::optional<Verb> verb;
  bool helpVerb = false;  // `help [COMMAND]`
  // These views borrow the caller's text and are only used during the call. The speed texts and
  // the config path are copied into strings before they go into cmd.
  std::vector<std::string_view> positional;
  std::vector<std::string_view> options;  // checked once the verb is known
  std::optional<std::string_view> intervalText;
  bool operandsOnly = false;  // after "--"
  std::optional<std::string_view> hysteresisText;

  // "--" ends the options: what follows is operands, even when it starts with '-'.
  std::size_t optionsEnd = 0;
  while (optionsEnd < args.size() && args[optionsEnd] != "--") ++optionsEnd;
  // Without a "--" this is the whole span. With one, a later -h is an operand: "set -- -h" ends as
  // a malformed fan speed, not as help.
  const auto beforeEnd = args.first(optionsEnd);

  // Help wins over everything else, even over what would be refused; it is about the first
  // command named, if any.
  for (std::string_view a : beforeEnd) {
    if (a == "-h" || a == "--help") {
      cmd.verb = Verb::Help;
      for (std::string_view b : beforeEnd) {
        // The assignment is the condition: the loop stops at the first argument that names a
        // command and otherwise leaves topic empty. "watch -h set" gives help on watch; a lone
        // "-h" gives no topic.
        if ((cmd.topic = verbNamed(b))) break;
      }
      return cmd;
    }
  }

  // Counts by index because an option may take the next argument as its value and step i over it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (!operandsOnly && a == "--") {
      operandsOnly = true;
      continue;
    }
    // Takes effect when the walk reaches it: "-V --bogus" gives the version, while "--bogus -V"
    // has already been refused. It returns before the check that options fit the command.
    if (!operandsOnly && (a == "-V" || a == "--version")) {
      cmd.verb = Verb::Version;
      return cmd;
    }
    // --interval SECONDS, --interval=SECONDS, -n SECONDS, -nSECONDS, and the same with -i.
    std::optional<std::string_view> attached;
    bool interval = false;
    if (operandsOnly) {
      // no option
    } else if (a == "--interval" || a == "-n" || a == "-i") {
      interval = true;
    } else if (a.starts_with("--interval=")) {
      interval = true;
      // sizeof counts the literal's closing null, hence the -1: 12 - 1 = 11 characters are
      // skipped, and "--interval=5" leaves "5".
      attached = a.substr(sizeof("--interval=") - 1);
    } else if (a.size() > 2 && (a.starts_with("-n") || a.starts_with("-i"))) {
      interval = true;
      attached = a.substr(2);
    }
    if (interval) {
      options.push_back("--interval");
      // Present but empty differs from absent: "--interval=" hands over an empty value instead of
      // swallowing the next argument. When the option is repeated, the last value counts.
      if (attached) {
        intervalText = *attached;
      } else {
        if (i + 1 == args.size()) {
          return ArgumentError{"'" + std::string(a) + "' needs a number of seconds"};
        }
        intervalText = args[++i];
      }
      continue;
    }
    // The curve's options with a value: --hysteresis C, --config FILE, or with "=".
    bool valued = false;
    // The character after the name must be '=', so "--configs" is not taken for "--config" and
    // ends as an unknown option. a is a copy of the view, so it still holds the option itself
    // after ++i below, and the second name is compared with the option and not with its value.
    for (std::string_view name : {std::string_view("--hysteresis"), std::string_view("--config")}) {
      if (operandsOnly || !(a == name || (a.starts_with(name) && a.size() > name.size() &&
                                          a[name.size()] == '='))) {
        continue;
      }
      valued = true;
      options.push_back(name);
      std::string_view value;
      if (a.size() > name.size()) {
        value = a.substr(name.size() + 1);
      } else if (i + 1 == args.size()) {
        return ArgumentError{"'" + std::string(a) + "' needs a value"};
      } else {
        value = args[++i];
      }
      if (name == "--hysteresis") {
        hysteresisText = value;
      } else {
        cmd.configFile = std::string(value);
      }
    }
    if (valued) continue;
    if (!operandsOnly && (a == "--show" || a == "--quiet" || a == "-q")) {
      // Options are stored in their long spelling, so the check further down needs one form of
      // each. A message therefore names the long one: "watch -j" reports '--json'.
      options.push_back(a == "-q" ? "--quiet" : a);
      continue;
    }
    if (!operandsOnly && (a == "--json" || a == "-j")) {
      options.push_back("--json");
      continue;
    }
    if (!operandsOnly && (a == "--hold" || a == "--try")) {
      options.push_back(a);
      continue;
    }
    // A leading '-' followed by a digit is a (negative) value, not an option.
    if (!operandsOnly && a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
      // Known options have all been tried by now, so a new one has to be recognised above this
      // point. Arguments such as "-5=3000" are let through as operands, and for set parseSpeed
      // then says that '-5' is not a fan index. A lone "-" is an operand too.
      return ArgumentError{"unknown option '" + std::string(a) + "' (see tavrin-fan --help)"};
    }
    // The first operand is the command, wherever it stands among the options: "--json status"
    // equals "status --json". It is also looked for after "--".
    if (!verb && !helpVerb) {
      // Caught before verbNamed, which knows "help" as well, so that the next operand can become
      // the topic.
      if (a == "help") {
        helpVerb = true;
        continue;
      }
      verb = verbNamed(a);
      if (!verb) {
        return ArgumentError{"unknown command '" + std::string(a) + "' (see tavrin-fan --help)"};
      }
      continue;
    }
    // Runs at most once with success: as soon as the topic is set, further words fall through to
    // positional, which help does not look at.
    if (helpVerb && !verb) {
      verb = verbNamed(a);
      if (!verb) {
        return ArgumentError{"no help on '" + std::string(a) + "' (" + commandList() + ")"};
      }
      continue;
    }
    positional.push_back(a);
  }

  // Returns before the option checks, so "help --json" shows the help rather than an error. An
  // empty verb here means no topic was given.
  if (helpVerb) {
    cmd.verb = Verb::Help;
    cmd.topic = verb;
    return cmd;
  }
  if (!verb) return ArgumentError{"no command given (see tavrin-fan --help)"};
  cmd.verb = *verb;
  const std::string name = verbName(*verb);

  for (std::string_view opt : options) {
    // Options could not be judged during the walk because the command may come after them. A new
    // option needs a place in this table, or it is refused for every command.
    const bool curveOption = opt == "--hysteresis" || opt == "--config" || opt == "--show" ||
                             opt == "--quiet" || opt == "--json" || opt == "--interval";
    const bool fits =
        (opt == "--json" &&
         (*verb == Verb::Status || *verb == Verb::Set || *verb == Verb::Doctor)) ||
        (curveOption && *verb == Verb::Curve) || (opt == "--interval" && *verb == Verb::Watch) ||
        (opt == "--hold" && *verb == Verb::Set) || (opt == "--try" && *verb == Verb::Doctor);
    if (!fits) return ArgumentError{"'" + std::string(opt) + "' does not apply to " + name};
    if (opt == "--json") cmd.json = true;
    if (opt == "--hold") cmd.hold = true;
    if (opt == "--try") cmd.live = true;
    if (opt == "--show") cmd.show = true;
    if (opt == "--quiet") cmd.quiet = true;
  }
  // Only watch and curve get here with an interval, since the loop above refused it for the
  // others. For curve this is a first, wider test; parseCurveArguments reads the text again.
  if (intervalText) {
    auto seconds = finiteNumber<double>(*intervalText);
    if (!seconds || *seconds < 0.1 || *seconds > 3600) {
      return ArgumentError{"'--interval " + std::string(*intervalText) +
                           "': expected a number of seconds from 0.1 to 3600"};
    }
    cmd.interval = *seconds;
  }

  if (*verb == Verb::Curve) {
    if (auto err = parseCurveArguments(cmd, positional, intervalText, hysteresisText)) return *err;
  } else if (*verb == Verb::Set) {
    if (positional.empty()) return ArgumentError{"set needs at least one FAN=RPM, e.g. 0=2500"};
    for (std::string_view p : positional) {
      auto speed = parseSpeed(p);
      if (auto* err = std::get_if<ArgumentError>(&speed)) return *err;
      cmd.speeds.push_back(std::get<FanSpeed>(std::move(speed)));
    }
    // The machine's fan count is not known yet, so this refuses only what forces nothing whatever
    // the count. "all=3000 0=0" passes, because a second fan would run at 3000; with a count of 1
    // the same speeds force nothing, and forcesAFan called with that count says so.
    if (cmd.hold && !forcesAFan(cmd.speeds, std::nullopt)) return holdForcesNothing();
  } else if (!positional.empty()) {
    return ArgumentError{"unexpected argument '" + std::string(positional.front()) + "' for " +
                         name};
  }
  return cmd;
}

ArgumentError holdForcesNothing() {
  return {"'--hold' needs a speed above 0: speeds of 0 hand fans back"};
}

// Applies the speeds in order into a map, so a later one overwrites an earlier one. For two fans,
// "all=3000 0=2500" gives fan 0 2500 and fan 1 3000; the other way round, both get 3000. Fans that
// no argument reaches have no entry, which is different from an entry of 0.
std::map<std::size_t, float> speedsByFan(const std::vector<FanSpeed>& speeds,
                                         std::optional<std::int64_t> fanCount) {
  std::size_t count = 0;
  if (fanCount) {
    count = static_cast<std::size_t>(std::max<std::int64_t>(*fanCount, 0));
  } else {
    // Every fan named, and one that only "all" reaches.
    for (const FanSpeed& s : speeds) {
      // Highest index plus one, and the increment below adds the extra fan. For "2=1800 all=0"
      // count becomes 3 and then 4, so "all" fills fans 0 to 3, and fan 3 stands for those not
      // named.
      if (s.fan) count = std::max(count, static_cast<std::size_t>(*s.fan) + 1);
    }
    ++count;
  }
  std::map<std::size_t, float> given;
  for (const FanSpeed& s : speeds) {
    if (!s.fan) {
      for (std::size_t i = 0; i < count; ++i) given[i] = s.rpm;
    } else if (static_cast<std::uint64_t>(*s.fan) < count) {
      // With a known count, fans beyond it are dropped without a word; checkFans is what reports
      // them.
      given[static_cast<std::size_t>(*s.fan)] = s.rpm;
    }
  }
  return given;
}

// Looks at the outcome and not at the arguments: "0=2500 0=0" is false because the later 0 wins.
// An empty list is false as well.
bool forcesAFan(const std::vector<FanSpeed>& speeds, std::optional<std::int64_t> fanCount) {
  for (const auto& [fan, rpm] : speedsByFan(speeds, fanCount)) {
    if (rpm > 0) return true;
  }
  return false;
}

std::optional<std::string> checkFans(const std::vector<FanSpeed>& speeds, std::int64_t fanCount) {
  for (const FanSpeed& s : speeds) {
    // "all" has no index and passes for any count. Indexes start at 0, so one equal to the count
    // is already too high.
    if (s.fan && *s.fan >= fanCount) {
      return "'" + s.text + "': there is no fan " + std::to_string(*s.fan) +
             (fanCount == 1 ? std::string(" (this machine has fan 0 only)")
                            : " (this machine has fans 0 to " + std::to_string(fanCount - 1) + ")");
    }
  }
  return std::nullopt;
}

// Does not merge repeated fans: each argument becomes one parameter in its place, '?' before the
// first and '&' before the rest, so "all" followed by fan 0 gives "/set?all=" and then "&f0=".
// Sorting or merging them would change which speed wins.
std::string setTarget(const std::vector<FanSpeed>& speeds) {
  std::string target = "/set";
  char sep = '?';
  for (const FanSpeed& s : speeds) {
    target += sep;
    sep = '&';
    target += s.fan ? "f" + std::to_string(*s.fan) : std::string("all");
    target += '=';
    target += platform::shortestText(s.rpm);
  }
  return target;
}

// Defaults, limits and exit codes are plain text here and in the help of each command. Nothing
// ties them to the checks in parseArguments, so a change there has to be made here as well.
std::string usage() {
  return R"(usage: tavrin-fan COMMAND [OPTIONS]

Talks to the TavrinFanHelper daemon on 127.0.0.1:53844.

commands:
  status [-j|--json]          the fans, the hottest sensor and whether manual
                              control is in force; --json prints the daemon's
                              status document as it sent it
  watch [-n|--interval SECONDS]
                              a live view of the status, polled every SECONDS
                              (default 1), with the last 60 polls, until Ctrl-C
  set [-j|--json] [--hold] FAN=RPM ...
                              take manual control: FAN is a fan index or "all",
                              RPM 0 hands that fan back to automatic control;
                              prints the fans as the daemon then reports them
                              (--json: its status document); --hold keeps
                              control (a heartbeat every 2 s) until Ctrl-C,
                              SIGTERM or SIGHUP, then hands every fan back
  auto                        hand every fan back to automatic control
  curve [OPTIONS] POINT...|PRESET
                              the fans follow the hottest sensor along a curve
                              (TEMP:SPEED points, or quiet, balanced or cool)
                              until Ctrl-C; --show draws it instead
  doctor [-j|--json] [--try]  a report to paste into a bug report; --try also
                              checks that manual control works
  help [COMMAND]              this text, or more on one command

options:
  -h, --help                  this text (after a command: that command's help)
  -V, --version               the client's version
  --                          the end of the options: what follows is operands

Without --hold, the daemon returns the fans to automatic control 6 s after a
set.

exit status: 0 done; 1 bad arguments (nothing sent); 2 daemon not reachable or
its reply not understood; 3 manual control was lost while holding; 4 set forced
none of the fans it asked to force.
)";
}

namespace {

std::string curveHelp() {
  std::string presets;
  for (const CurvePreset& p : curvePresets()) {
    std::string name(p.name);
    // Pads the name to 10 columns, so the points line up with the description indented by 12 on
    // the next line: "quiet" gets 5 spaces. A name must not exceed 10 characters, because the
    // unsigned subtraction would wrap to a huge length.
    presets += "  " + name + std::string(10 - name.size(), ' ') + std::string(p.points) + "\n";
    presets += "            " + std::string(p.what) + "\n";
  }
  // The named delimiter is needed: the text further down contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early. presets in the middle is a std::string,
  // which is what makes + work between the literals.
  return R"help(usage: tavrin-fan curve [OPTIONS] POINT...|PRESET
       tavrin-fan curve [OPTIONS] --config FILE
       tavrin-fan curve --show [POINT...|PRESET|--config FILE]

Runs the fans by the hottest sensor until Ctrl-C, SIGTERM or SIGHUP, then hands
every fan back. POINT is TEMP:SPEED, TEMP in °C, SPEED in RPM, as a percentage
of each fan's own range (40% is its minimum plus 0.4 of the way to its
maximum), min, max, or auto (at and below this point, only the first one, the
firmware has the fans). Points rise in temperature; between them the speed is
interpolated, below the first it is the first's, above the last the last's.

presets:
)help" + presets +
         R"help(
Quiet by design: the speed goes down only once the temperature has fallen 3 °C
(--hysteresis C) below where it went up; it moves at most 300 RPM a second up
and 100 RPM a second down; a new speed is sent only when it differs by 150 RPM
or more from the one the fans have, else a heartbeat keeps it.

options:
  -n, --interval SECONDS  poll the status every SECONDS (0.5 to 4, default 2)
  --hysteresis C          the margin for a speed to go down (0 to 20, default 3)
  --config FILE           the points from FILE, one a line, # comments
  -q, --quiet             print only errors
  -j, --json              one JSON object a line per change:
                          {"tempC":62.4,"fans":[{"index":0,"rpm":2900},...]}
  --show                  draw the curve for each fan (its range from the
                          daemon, else in percent) and exit

Each change is one line: "62.4 °C → 2,900 RPM (fans 0 and 1)". A daemon that is
not there yet, goes away or restarts is waited for; after a system sleep the
curve takes control again. Control ended by another client ends the curve with
exit 3.

examples:
  tavrin-fan curve quiet
  tavrin-fan curve 50:auto 60:30% 80:70% 90:max
  tavrin-fan curve --show cool
)help";
}

}  // namespace

// Each command has its own text, and a verb without one, such as Version, gets the whole usage. A
// new command without a case here falls back to that too, without any error.
std::string commandHelp(Verb verb) {
  switch (verb) {
    case Verb::Status:
      return R"(usage: tavrin-fan status [-j|--json]

Prints each fan's actual, target, minimum and maximum speed (RPM) and mode, the
hottest sensor, whether manual control is in force and whether the daemon runs
as root. -j, --json prints the daemon's status document as it sent it, on one
line.
)";
    case Verb::Watch:
      // The range quoted is the general one that parseArguments tests; curve quotes its narrower
      // one in its own text.
      return R"(usage: tavrin-fan watch [-n|--interval SECONDS]

Polls the daemon every SECONDS (0.1 to 3600, default 1) until Ctrl-C. On a
terminal the view is redrawn in place: the time of the last poll, the fan table
with each fan's actual speed as a share of its maximum, the thermal override
while it is in force, and sparklines of the last 60 polls (the hottest sensor
from 30 to 110 °C, each fan from its minimum to its maximum). When a poll fails
it says "daemon unreachable — retrying" and goes on polling.

The view fits the terminal and follows its resizes: a smaller one leaves out
the legend, then the sparklines, the summary and the bars.

Colour unless NO_COLOR is set. When the output is not a terminal, each poll
prints one plain table, without screen escapes or colour.
)";
    case Verb::Set:
      return R"(usage: tavrin-fan set [-j|--json] [--hold] FAN=RPM ...

FAN is a fan index (0, 1, ...) or "all"; later arguments win for the same fan.
RPM above 0 forces the fan to that speed, which the daemon clamps to the fan's
minimum and maximum; 0 hands the fan back to automatic control.

Prints the fans as the daemon reports them right after the request, notes the
speeds it clamped and names each fan that was not forced, and why (refused by
the Mac, the daemon not root, the Mac going to sleep); -j, --json prints the
daemon's status document instead. When no fan was forced, one line says why and
the exit status is 4.
Without --hold the daemon returns the fans to automatic control 6 s later.
--hold sends a heartbeat every 2 s and keeps control until Ctrl-C, SIGTERM or
SIGHUP, then hands every fan back. When the daemon handed the fans back for a
system sleep, --hold takes control again with the same speeds; when control is
lost for any other reason, it says why and exits 3.

A fan the daemon cannot force shows why on a line under its row.

examples:
  tavrin-fan set 0=2500 1=3000
  tavrin-fan set --hold all=3000
)";
    case Verb::Auto:
      return R"(usage: tavrin-fan auto

Hands every fan back to automatic control; manual control ends for every client.
)";
    case Verb::Help:
      return R"(usage: tavrin-fan help [COMMAND]

Prints the usage of every command, or with COMMAND (status, watch, set, curve,
auto, doctor or help) more on that one. "tavrin-fan COMMAND --help" does the
same.
)";
    case Verb::Curve:
      // Built at each call, unlike the fixed texts around it, because the preset list is taken
      // from curvePresets and so follows any change there.
      return curveHelp();
    case Verb::Doctor:
      return R"(usage: tavrin-fan doctor [-j|--json] [--try]

Prints a report to paste into a bug report: the client's and the daemon's
release, whether the daemon answers and runs as root, the machine's mode key
and Ftst, each fan's limits, mode and error, the hottest sensor and the system
(sw_vers or uname -a). On macOS also the LaunchDaemon's state (launchctl print)
and the daemon's last 20 log lines of the past hour (log show); on Linux
whether the simulator answers. Without the daemon it says how to start it.

--try also checks manual control: each fan in turn is set to the middle of its
range for up to 10 s, with heartbeats; the report says whether its mode went
manual and its speed reached the target, and how long it took (a refusal ends
a fan's check at once). Then every fan is handed back and checked to read
automatic. Ctrl-C hands the fans back. While manual control is in force (maybe
a tavrin-fan set of the last 6 s), nothing is tried: run tavrin-fan auto first.
Another client that takes the fans during the check keeps them.

The report ends with the worst finding, in words that say what to do.

-j, --json prints the report as one JSON document.

exit status: 0 the report is complete; 2 the daemon did not answer (the report
says how to start it).
)";
    default:
      return usage();
  }
}

}  // namespace tavrin::cli
