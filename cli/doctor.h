#pragma once

// `tavrin-fan doctor`: what the report says, as pure functions of the facts gathered (the
// gathering, with its requests and processes, is in doctor_run).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "status_view.h"

namespace tavrin::cli {

enum class HostKind { MacOS, Linux };

struct MachineInfo {
  std::string modeKey;
  bool ftst = false;
};

// The daemon's status document, with the members that the plain status view leaves out.
struct DaemonInfo {
  std::int64_t statusVersion = 2;      // 1 from a daemon older than the client
  std::optional<std::string> version;  // absent from a daemon that does not say it
  bool root = false;
  bool controlling = false;
  double maxTempC = 0;
  std::optional<MachineInfo> machine;
  std::vector<FanRow> fans;
};

// The status body, or why it is not the daemon's status.
std::variant<DaemonInfo, std::string> parseDaemonInfo(std::string_view body);

// The LaunchDaemon as `launchctl print system/com.tavrin.fanhelper` shows it.
struct LaunchdState {
  bool loaded = false;
  std::optional<std::string> state;  // "running", "not running", ...
  std::optional<std::int64_t> pid;
  std::optional<std::string> lastExit;  // "0", "(never exited)", ...
  std::optional<std::string> problem;   // why launchctl could not say, when it could not
};

// From launchctl's exit status and output (standard output and error together).
LaunchdState parseLaunchctlPrint(int exitStatus, std::string_view output);

// "macOS 26.1 (25B78)" from sw_vers's "ProductName: macOS" lines; the text itself, on one line,
// when it has none of them.
std::string parseSwVers(std::string_view output);

// The last `count` entries of `log show`'s output: its lines that start with a date.
std::vector<std::string> lastLogEntries(std::string_view output, std::size_t count);

// The simulator as `tavrin-vsmc ctl stats` shows it (Linux).
struct SimulatorState {
  bool answers = false;
  std::string stats;                   // its JSON line, when it answers
  std::optional<std::string> service;  // `ctl service`, on the protected preset
};

// What the host says of itself and of the daemon's service.
struct SystemInfo {
  HostKind host = HostKind::Linux;
  std::string os;                               // sw_vers or uname -a
  std::optional<LaunchdState> launchd;          // macOS
  std::optional<std::vector<std::string>> log;  // macOS: the daemon's last lines
  std::optional<std::string> logProblem;        // why there are none, when `log` could not run
  std::optional<SimulatorState> simulator;      // Linux
};

// --try: one fan's live check, as polled.
struct TrialSample {
  double at = 0;  // seconds since the set
  std::string mode;
  std::int64_t actual = -1;
  std::optional<std::string> error;
};

struct Trial {
  std::int64_t fan = 0;
  std::optional<std::int64_t> target;  // absent: the fan's limits are unusable, nothing sent
  std::int64_t startActual = -1;
  std::vector<TrialSample> samples;
  std::optional<std::string> failure;  // the daemon stopped answering
  bool interrupted = false;
};

struct TrialVerdict {
  bool manual = false;                // the fan read manual at the end
  std::optional<double> manualAfter;  // since when, without a break
  bool reached = false;
  std::optional<double> reachedAfter;
  std::int64_t lastActual = -1;
  bool moved = false;                // the speed came closer to the target
  std::optional<std::string> error;  // the last error the daemon gave for the fan
  std::string finding;               // one line, "fan 0: ..."
};

// Seconds a fan is given to go manual and reach its target.
inline constexpr double TRIAL_SECONDS = 10.0;

// The midpoint of usable limits, in whole RPM.
std::optional<std::int64_t> trialTarget(std::int64_t min, std::int64_t max);

// Close enough to count as reached: within 2 % of the target or 50 RPM, whichever is more.
bool nearTarget(std::int64_t actual, std::int64_t target);

// The check of a fan can end before its time: manual and at its target.
bool trialDone(const Trial& trial);

TrialVerdict judgeTrial(const Trial& trial, bool daemonRoot);

// After the hand-back: the fans' modes as read last.
struct HandBack {
  bool sent = false;
  std::vector<std::string> modes;
  std::optional<std::string> failure;
};

bool handedBack(const HandBack& h);
std::string handBackFinding(const HandBack& h);

struct DoctorFacts {
  std::string clientVersion;
  std::variant<DaemonInfo, std::string> daemon;  // or why it could not be read
  SystemInfo system;
  std::optional<std::vector<Trial>> trials;  // --try
  std::optional<HandBack> handBack;
  // --try found manual control in force: some client holds the fans, and the check would take
  // them from it, so nothing was tried.
  bool tryHeldOff = false;
};

inline constexpr const char* TRY_HELD_OFF =
    "live check: not run, since manual control is in force: another client holds the fans; run "
    "it again once that client has handed them back";

// How to start the daemon, given what the host says of its service: on macOS a LaunchDaemon
// that is loaded already is restarted rather than loaded again.
std::string startAdvice(const SystemInfo& system);

// The report as plain text, every line at most 80 columns.
std::string formatDoctor(const DoctorFacts& facts);
// The report as one JSON document (docs/doctor.schema.json), on one line.
std::string doctorJson(const DoctorFacts& facts);

// Lines longer than `width` columns (UTF-8 characters) broken at spaces, the rest of each
// indented like its line plus 4; a word that does not fit is cut.
std::string fitWidth(std::string_view text, std::size_t width);

}  // namespace tavrin::cli
