/*
 * Turns gathered facts about the daemon, the host and a live fan check into findings, and prints
 * them as a report or as JSON. The parsers at the top reduce the daemon's reply and command output
 * to plain values. judgeTrial and handBackFinding derive verdicts from those values, and judgeAll
 * puts the findings in one order that both output functions share. Nothing here runs a command or
 * contacts the daemon; the functions work on what they are passed.
 */
#include "doctor.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "status_view.h"

namespace tavrin::cli {
namespace {

using nlohmann::ordered_json;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Empty lines in the middle are kept, while a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b". The results are views into `text`.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // Without a newline `end` is npos, and substr then takes the whole rest.
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

std::string fanName(std::int64_t i) {
  return "fan " + std::to_string(i);
}

// Both words count as automatic: a fan in either mode is taken to be under the firmware's control,
// which is what the hand-back has to restore.
bool automatic(std::string_view mode) {
  return mode == "auto" || mode == "system";
}

// A missing key and a value that is not a string are treated alike, so an odd reply loses one
// detail instead of failing the report.
std::optional<std::string> optionalText(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// The body is parsed twice: parseStatus decides whether it is a usable status, then the second
// pass picks out the keys read here directly. A failure of the first is returned as its reason.
std::variant<DaemonInfo, std::string> parseDaemonInfo(std::string_view body) {
  auto status = parseStatus(body);
  if (auto* why = std::get_if<std::string>(&status)) return *why;
  const Status& st = std::get<Status>(status);
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  DaemonInfo info;
  info.statusVersion = st.version;
  info.version = optionalText(doc, "daemonVersion");
  info.root = st.root;
  info.controlling = st.controlling;
  info.maxTempC = st.maxTempC;
  if (auto m = doc.find("machine"); m != doc.end() && m->is_object()) {
    auto key = optionalText(*m, "modeKey");
    auto ftst = m->find("ftst");
    // Both members are needed; with one missing or of the wrong type, the machine stays absent and
    // is reported as such.
    if (key && ftst != m->end() && ftst->is_boolean()) {
      info.machine = MachineInfo{*key, ftst->get<bool>()};
    }
  }
  info.fans = st.fans;
  return info;
}

LaunchdState parseLaunchctlPrint(int exitStatus, std::string_view output) {
  LaunchdState st;
  if (exitStatus != 0) {
    // When the command failed, its first line that is not blank serves as the reason, and the exit
    // status stands in for it if there was no output.
    std::string first;
    for (auto line : lines(output)) {
      if (!trim(line).empty()) {
        first = std::string(trim(line));
        break;
      }
    }
    st.problem =
        first.empty() ? "launchctl exited with status " + std::to_string(exitStatus) : first;
    return st;
  }
  st.loaded = true;
  // The service's own members are indented by one tab; deeper ones belong to its parts.
  for (auto line : lines(output)) {
    // "\tstate = running" passes and gives the name "state"; the same text behind two tabs is
    // skipped, so the state of a nested part cannot pass for the service's own.
    if (line.size() < 2 || line[0] != '\t' || line[1] == '\t') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 3));
    // For each of the three names the first line found wins.
    if (name == "state" && !st.state) st.state = std::string(value);
    if (name == "last exit code" && !st.lastExit) st.lastExit = std::string(value);
    if (name == "pid" && !st.pid) {
      char* end = nullptr;
      const std::string digits(value);
      const long long pid = std::strtoll(digits.c_str(), &end, 10);
      // The whole value must be digits strtoll accepts: "12x" leaves the pid absent. The test for
      // empty text is needed because strtoll would stop at its end as well.
      if (!digits.empty() && end && *end == '\0') st.pid = pid;
    }
  }
  return st;
}

// Keyed lines are put together as the name, the version and the build in brackets. Text with
// neither a product name nor a version is returned as its own lines joined by blanks, so a plain
// one-line system description passes through.
std::string parseSwVers(std::string_view output) {
  std::string name, version, build, flat;
  for (auto line : lines(output)) {
    const auto colon = line.find(':');
    // This is collected before the test for a colon, so that lines without one are part of the
    // fallback text.
    if (!trim(line).empty()) flat += (flat.empty() ? "" : " ") + std::string(trim(line));
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, colon));
    const std::string value(trim(line.substr(colon + 1)));
    if (key == "ProductName") name = value;
    if (key == "ProductVersion") version = value;
    if (key == "BuildVersion") build = value;
  }
  if (name.empty() && version.empty()) return flat;
  std::string out = name.empty() ? "macOS" : name;
  if (!version.empty()) out += " " + version;
  if (!build.empty()) out += " (" + build + ")";
  return out;
}

std::vector<std::string> lastLogEntries(std::string_view output, std::size_t count) {
  std::vector<std::string> entries;
  for (auto line : lines(output)) {
    // An entry begins with a date such as YYYY-MM-DD; the length is tested first so that the fixed
    // positions exist. Headings and the continuation lines of longer entries fail the test and are
    // dropped.
    const bool dated = line.size() >= 10 && line[4] == '-' && line[7] == '-' &&
                       std::isdigit(static_cast<unsigned char>(line[0])) != 0;
    if (dated) entries.emplace_back(trim(line));
  }
  if (entries.size() > count) {
    // Entries are removed from the front: of 25 with a count of 20, the first 5 go.
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(count));
  }
  return entries;
}

std::optional<std::int64_t> trialTarget(std::int64_t min, std::int64_t max) {
  if (min < 0 || max <= 0 || max < min) return std::nullopt;
  // Halving the difference avoids the overflow that adding the limits could cause. It rounds down:
  // 1000 to 6001 gives 1000 + 2500 = 3500.
  return min + (max - min) / 2;
}

bool nearTarget(std::int64_t actual, std::int64_t target) {
  if (actual < 0) return false;
  // The margin is 2% of the target, but at least 50 RPM: 50 for a target of 2000, 80 for one of
  // 4000, which accepts 3920 to 4080.
  const double tolerance = std::max(50.0, 0.02 * static_cast<double>(target));
  return std::abs(static_cast<double>(actual - target)) <= tolerance;
}

// Looks at the latest sample alone: the fan must be manual and near its target at the same moment,
// so an earlier success that was undone does not end the trial.
bool trialDone(const Trial& trial) {
  if (!trial.target || trial.samples.empty()) return false;
  const TrialSample& last = trial.samples.back();
  return last.mode == "manual" && nearTarget(last.actual, *trial.target);
}

// First fills the measured fields of the verdict, then picks a single finding from them. The order
// of that choice matters, since several of its conditions can hold at once.
TrialVerdict judgeTrial(const Trial& trial, bool daemonRoot) {
  TrialVerdict v;
  const std::string fan = fanName(trial.fan) + ": ";
  if (!trial.target) {
    // With no target there is nothing to compare with, so the measured fields keep their defaults.
    v.finding = fan + "its speed limits cannot be read, so it was not tried";
    return v;
  }
  const std::int64_t target = *trial.target;
  // The last unbroken run of manual readings: a mode the system undoes a moment later does
  // not count.
  std::size_t run = trial.samples.size();
  while (run > 0 && trial.samples[run - 1].mode == "manual") --run;
  if (!trial.samples.empty()) {
    const TrialSample& last = trial.samples.back();
    v.manual = last.mode == "manual";
    v.lastActual = last.actual;
    // The last reading's error: an earlier one the daemon has since cleared.
    v.error = last.error;
  }
  if (v.manual) {
    // The last sample is manual here, so `run` is a valid index. For system, manual, system,
    // manual, manual it is 3, and the time is that of the fourth sample.
    v.manualAfter = trial.samples[run].at;
    // The last speed must be near the target before the first near one is looked up, so a fan that
    // only passed through the target on its way does not count as having reached it.
    if (nearTarget(v.lastActual, target)) {
      for (std::size_t i = run; i < trial.samples.size(); ++i) {
        if (nearTarget(trial.samples[i].actual, target)) {
          v.reachedAfter = trial.samples[i].at;
          break;
        }
      }
    }
  }
  v.reached = v.reachedAfter.has_value();
  const double tolerance = std::max(50.0, 0.02 * static_cast<double>(target));
  // The gap must shrink by more than the tolerance, so that ordinary jitter is not taken for
  // movement. With a target of 3500 and a start at 2000 the tolerance is 70, and the fan has moved
  // from 2071 on. Both readings must be known, that is, not negative.
  v.moved = trial.startActual >= 0 && v.lastActual >= 0 &&
            std::abs(static_cast<double>(v.lastActual - target)) + tolerance <
                std::abs(static_cast<double>(trial.startActual - target));

  const std::string of = std::to_string(v.lastActual) + " of " + std::to_string(target) + " RPM";
  if (trial.interrupted) {
    // An interruption or a lost daemon comes before any result, because the samples then cover
    // only a part of the trial.
    v.finding = fan + "the check was interrupted; every fan was handed back";
  } else if (trial.failure) {
    v.finding = fan + "the daemon stopped answering during the check (" + *trial.failure + ")";
  } else if (v.reached) {
    // Read as something else before it went manual for good: how long the system held it.
    std::string held;
    // manualAfter is set only when there are samples, so front() is valid. If the first sample was
    // already manual, there was no wait to mention.
    if (v.manualAfter && trial.samples.front().mode != "manual") {
      held = "; the system held the fan for the first " + seconds(*v.manualAfter);
    }
    v.finding = fan + "manual control works (reached " + of + " in " + seconds(*v.reachedAfter) +
                held + ")";
  } else if (v.manual) {
    const std::string after = " after " + seconds(TRIAL_SECONDS);
    v.finding = fan + "the fan went manual, but " +
                (v.moved ? "its speed only came to " + of + after
                         : "its speed did not move toward " + std::to_string(target) +
                               " RPM (it reads " + std::to_string(v.lastActual) + ")" + after);
  } else if (!daemonRoot) {
    // The missing root rights are named ahead of any error text, as they explain failed writes by
    // themselves.
    v.finding = fan + "the daemon is not running as root, so its writes fail; start it as root";
  } else if (v.error && v.error->find("not privileged") != std::string::npos) {
    // This text is looked for anywhere in the error, while the one for a mode taken back must
    // match in full; other errors are quoted in the finding.
    v.finding = fan +
                "macOS refused the write (not privileged); manual control is not possible on "
                "this Mac with this release";
  } else if (v.error && *v.error == "mode taken back by the system") {
    v.finding = fan + "the system took the mode back for " + seconds(TRIAL_SECONDS) +
                "; manual control did not take on this Mac";
  } else if (v.error) {
    v.finding = fan + "the write was refused (" + *v.error + "); manual control did not work";
  } else {
    // No error was recorded, so the mode last read is the only evidence to give; without samples
    // it is "unknown".
    const std::string mode = trial.samples.empty() ? "unknown" : trial.samples.back().mode;
    v.finding = fan + "the Mac refused manual mode (it still reads " + mode + " after " +
                seconds(TRIAL_SECONDS) + "); manual control did not work";
  }
  return v;
}

bool handedBack(const HandBack& h) {
  // The test for an empty list is needed because all_of is true when there are no modes, and no
  // reading is no proof of a hand-back.
  return h.sent && !h.failure && !h.modes.empty() &&
         std::all_of(h.modes.begin(), h.modes.end(), automatic);
}

std::string handBackFinding(const HandBack& h) {
  if (!h.sent) {
    return "hand-back: it could not be sent (" + h.failure.value_or("no reply") +
           "); run tavrin-fan auto";
  }
  if (h.failure) return "hand-back: sent, but the status after it is unknown (" + *h.failure + ")";
  std::vector<std::string> still;
  for (std::size_t i = 0; i < h.modes.size(); ++i) {
    // The position in `modes` is used as the fan's number, so the list must hold the fans in order
    // from 0.
    if (!automatic(h.modes[i])) still.push_back(fanName(static_cast<std::int64_t>(i)));
  }
  if (still.empty()) return "hand-back: every fan reads automatic again";
  std::string which;
  for (const auto& f : still) which += (which.empty() ? "" : ", ") + f;
  return "hand-back: " + which + " still not automatic; run tavrin-fan auto";
}

// On macOS the advice depends on whether launchd has the service loaded: a loaded one is
// restarted, otherwise it is loaded first. When the launchd state is unknown, the advice is to
// load it.
std::string startAdvice(const SystemInfo& system) {
  if (system.host == HostKind::MacOS) {
    if (system.launchd && system.launchd->loaded) {
      return "restart it with: sudo launchctl kickstart -k system/com.tavrin.fanhelper";
    }
    return "start it with: sudo launchctl bootstrap system "
           "/Library/LaunchDaemons/com.tavrin.fanhelper.plist";
  }
  return "start it with scripts/run.sh, or as root: tavrin-vsmc & TavrinFanHelper";
}

// Wraps each line on its own and ends each with a newline, even if the last had none. Widths are
// compared in columns, while a cut is found by counting characters, so that one of several bytes
// is not split.
std::string fitWidth(std::string_view text, std::size_t width) {
  std::string out;
  for (auto line : lines(text)) {
    if (columns(line) <= width) {
      out.append(line).push_back('\n');
      continue;
    }
    // Continue under the value of a "label   value" line, else 4 columns in.
    const std::size_t lead = line.find_first_not_of(' ');
    if (lead == std::string_view::npos) {
      out.push_back('\n');
      continue;
    }
    std::size_t indent = lead + 4;
    // In "daemon     value" the double blank marks the gap, so wrapped text continues at column
    // 11. A value that starts at column 24 or later is ignored as an indent, because too little of
    // the line would remain.
    if (const auto gap = line.find("  ", lead); gap != std::string_view::npos) {
      const auto value = line.find_first_not_of(' ', gap);
      if (value != std::string_view::npos && value < 24) indent = value;
    }
    const std::string pad(indent, ' ');
    std::string current(line.substr(0, lead));
    std::string_view rest = line.substr(lead);
    while (!rest.empty()) {
      const std::size_t used = columns(current);
      // At least one character is taken even if the indent fills the width. As `rest` does not
      // begin with a blank, every pass then shortens it and the loop ends.
      const std::size_t room = used < width ? width - used : 1;
      // The longest prefix that fits and ends before a space; else a cut at `room` characters.
      // A break at a space that would leave no more than the indent on this line (a label
      // before a value too long for any line) is no use: the value is cut instead.
      std::size_t cut = 0, chars = 0, lastSpace = std::string_view::npos;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so `cut`
        // falls on the first byte of a character.
        if ((static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80) continue;
        if (chars == room) {
          cut = i;
          break;
        }
        if (rest[i] == ' ' && used + chars >= indent) lastSpace = i;
        ++chars;
        // Holds for as long as everything seen so far fits; if the room runs out, the branch above
        // replaces it with the real cut.
        cut = rest.size();
      }
      // The cut fell inside a word, so it moves back to the last usable blank. If there is none,
      // the word is split.
      if (cut < rest.size() && rest[cut] != ' ' && lastSpace != std::string_view::npos) {
        cut = lastSpace;
      }
      current.append(rest.substr(0, cut));
      while (!current.empty() && current.back() == ' ') current.pop_back();
      out.append(current).push_back('\n');
      rest.remove_prefix(cut);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      current = pad;
    }
  }
  return out;
}

namespace {

constexpr std::size_t LABEL = 11;

std::string labelled(std::string_view label, std::string_view value) {
  std::string out(label);
  // Pads to a common column; a label of 11 characters or more still gets one blank. An empty label
  // puts its text under the values, as for a fan's error. Labels of up to 9 characters leave the
  // double blank from which fitWidth takes its indent.
  out.append(LABEL > label.size() ? LABEL - label.size() : 1, ' ');
  out.append(value);
  out.push_back('\n');
  return out;
}

// A negative value stands for a reading that could not be made.
std::string speed(std::int64_t v) {
  return v < 0 ? std::string("?") : std::to_string(v);
}

std::string daemonFinding(const DoctorFacts& f) {
  if (const auto* why = std::get_if<std::string>(&f.daemon)) {
    return "daemon: not answering (" + *why + "); " + startAdvice(f.system);
  }
  const DaemonInfo& d = std::get<DaemonInfo>(f.daemon);
  std::string out = "daemon: answers";
  out += d.root ? ", running as root" : ", NOT running as root: its fan writes fail";
  // Goes from the oldest reply to the newest and names the first mismatch only: version 1, then no
  // release reported, then a release that differs from the client's. Equal releases add nothing.
  if (d.statusVersion < 2) {
    out += "; its status is version 1 (older than the client)";
  } else if (!d.version) {
    out += "; it does not report its release (older than the client)";
  } else if (*d.version != f.clientVersion) {
    out += "; its release " + *d.version + " differs from the client's " + f.clientVersion;
  }
  return out;
}

// `verdicts` holds one entry for each trial, in the same order, so doctorJson can pair them by
// index.
struct Judged {
  std::vector<TrialVerdict> verdicts;
  std::vector<std::string> findings;  // every finding of the report, in order
};

Judged judgeAll(const DoctorFacts& f) {
  Judged j;
  // The daemon's finding must stay first: formatDoctor prints it as the closing line and starts
  // the live check's list at the second one.
  j.findings.push_back(daemonFinding(f));
  const auto* d = std::get_if<DaemonInfo>(&f.daemon);
  if (f.trials) {
    for (const Trial& t : *f.trials) {
      // A daemon that does not answer counts as not running as root.
      j.verdicts.push_back(judgeTrial(t, d && d->root));
      j.findings.push_back(j.verdicts.back().finding);
    }
  }
  if (f.handBack) j.findings.push_back(handBackFinding(*f.handBack));
  if (f.tryHeldOff) j.findings.emplace_back(TRY_HELD_OFF);
  return j;
}

std::string hostName(HostKind h) {
  return h == HostKind::MacOS ? "macOS" : "Linux";
}

std::string launchdText(const LaunchdState& l) {
  // The reason in brackets comes from parseLaunchctlPrint, which sets one whenever the command
  // failed.
  if (!l.loaded) return "com.tavrin.fanhelper not loaded (" + l.problem.value_or("") + ")";
  std::string out = "com.tavrin.fanhelper loaded";
  if (l.state) out += ", " + *l.state;
  if (l.pid) out += ", pid " + std::to_string(*l.pid);
  if (l.lastExit) out += ", last exit status " + *l.lastExit;
  return out;
}

}  // namespace

// The host's parts appear as far as their facts are present, and the fan table needs a daemon that
// answers. Only the log section depends on the kind of host.
std::string formatDoctor(const DoctorFacts& f) {
  const Judged j = judgeAll(f);
  std::string out = "tavrin-fan doctor\n\n";
  out += labelled("client", "tavrin-fan " + f.clientVersion);
  const auto* d = std::get_if<DaemonInfo>(&f.daemon);
  if (d) {
    out += labelled("daemon", "TavrinFanHelper " + d->version.value_or("(release not reported)") +
                                  " on 127.0.0.1:53844, " +
                                  (d->root ? "running as root" : "not running as root"));
    std::string machine = std::to_string(d->fans.size()) + (d->fans.size() == 1 ? " fan" : " fans");
    if (d->machine) {
      machine +=
          ", mode key " + d->machine->modeKey + (d->machine->ftst ? ", has Ftst" : ", no Ftst");
    } else {
      machine += ", mode key and Ftst not reported";
    }
    out += labelled("machine", machine);
    out += labelled("sensor", "hottest " + temperatureText(d->maxTempC));
    out += labelled("control", d->controlling ? "manual control in force" : "automatic");
  } else {
    out += labelled("daemon", "not answering: " + std::get<std::string>(f.daemon));
  }
  out += labelled("os", f.system.os.empty() ? "unknown" : f.system.os);
  if (f.system.launchd) out += labelled("launchd", launchdText(*f.system.launchd));
  if (f.system.simulator) {
    const SimulatorState& s = *f.system.simulator;
    out += labelled("simulator", s.answers ? "tavrin-vsmc answers: " + s.stats
                                           : std::string("no tavrin-vsmc answers here"));
    if (s.service) out += labelled("service", *s.service);
  }
  if (d) {
    out += "\n";
    for (const FanRow& fan : d->fans) {
      out += labelled(fanName(fan.index), speed(fan.min) + " to " + speed(fan.max) +
                                              " RPM, actual " + speed(fan.actual) + ", target " +
                                              speed(fan.target) + ", mode " + fan.mode);
      if (fan.error) out += labelled("", "error: " + *fan.error);
    }
  }
  if (f.system.host == HostKind::MacOS) {
    out += "\ndaemon log, its last 20 lines of the past hour:\n";
    if (f.system.logProblem) {
      // A problem with reading the log is shown in place of entries, so that it is not mistaken
      // for an empty log.
      out += "  (" + *f.system.logProblem + ")\n";
    } else if (!f.system.log || f.system.log->empty()) {
      out += "  (none)\n";
    } else {
      for (const auto& l : *f.system.log) out += "  " + l + "\n";
    }
  }
  if (f.tryHeldOff) out += std::string("\n") + TRY_HELD_OFF + "\n";
  if (f.trials) {
    out += "\nlive check: each fan at the middle of its range for up to " + seconds(TRIAL_SECONDS) +
           "\n";
    // Starts at 1 to leave out the daemon's finding, which follows below. The rest are those of
    // the trials and of the hand-back.
    for (std::size_t i = 1; i < j.findings.size(); ++i) out += "  " + j.findings[i] + "\n";
  }
  out += "\nfinding: " + j.findings.front() + "\n";
  // Wrapping comes last and covers the whole report, so the parts above need not care about the
  // length of their lines.
  return fitWidth(out, 80);
}

// The ordered type writes keys as they are listed here. The top-level keys are the same in every
// report, with null for a part that does not apply, so a reader need not test for their presence.
std::string doctorJson(const DoctorFacts& f) {
  const Judged j = judgeAll(f);
  // Takes an optional of any type that JSON can hold and writes null when it is absent.
  auto opt = [](const auto& v) -> ordered_json {
    if (!v) return nullptr;
    return ordered_json(*v);
  };
  ordered_json daemon;
  if (const auto* d = std::get_if<DaemonInfo>(&f.daemon)) {
    ordered_json fans = ordered_json::array();
    for (const FanRow& fan : d->fans) {
      fans.push_back({{"index", fan.index},
                      {"min", fan.min},
                      {"max", fan.max},
                      {"actual", fan.actual},
                      {"target", fan.target},
                      {"mode", fan.mode},
                      {"error", opt(fan.error)}});
    }
    ordered_json machine = nullptr;
    if (d->machine) machine = {{"modeKey", d->machine->modeKey}, {"ftst", d->machine->ftst}};
    daemon = {{"answers", true},
              {"problem", nullptr},
              {"version", opt(d->version)},
              {"root", d->root},
              {"controlling", d->controlling},
              {"maxTempC", d->maxTempC},
              {"machine", machine},
              {"fans", fans}};
  } else {
    // This shorter object has "start" in place of the details, so "answers" must be read before
    // the other keys.
    daemon = {{"answers", false},
              {"problem", std::get<std::string>(f.daemon)},
              {"start", startAdvice(f.system)}};
  }
  ordered_json doc{{"doctor", 1},
                   {"client", {{"version", f.clientVersion}}},
                   {"host", hostName(f.system.host)},
                   {"os", f.system.os},
                   {"daemon", daemon}};
  if (f.system.launchd) {
    const LaunchdState& l = *f.system.launchd;
    doc["launchd"] = {{"loaded", l.loaded},
                      {"state", opt(l.state)},
                      {"pid", opt(l.pid)},
                      {"lastExit", opt(l.lastExit)},
                      {"problem", opt(l.problem)}};
  } else {
    doc["launchd"] = nullptr;
  }
  if (f.system.host == HostKind::MacOS) {
    doc["log"] = {{"lines", f.system.log.value_or(std::vector<std::string>{})},
                  {"problem", opt(f.system.logProblem)}};
  } else {
    doc["log"] = nullptr;
  }
  if (f.system.simulator) {
    const SimulatorState& s = *f.system.simulator;
    // Text that is itself JSON is embedded as a value, not as a quoted string; anything else is
    // kept as a plain string.
    auto parsed = [](const std::string& text) -> ordered_json {
      auto v = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
      return v.is_discarded() ? ordered_json(text) : v;
    };
    doc["simulator"] = {{"answers", s.answers},
                        {"stats", s.answers ? parsed(s.stats) : ordered_json(nullptr)},
                        {"service", s.service ? parsed(*s.service) : ordered_json(nullptr)}};
  } else {
    doc["simulator"] = nullptr;
  }
  if (f.trials) {
    ordered_json fans = ordered_json::array();
    for (std::size_t i = 0; i < f.trials->size(); ++i) {
      const Trial& t = (*f.trials)[i];
      const TrialVerdict& v = j.verdicts[i];
      fans.push_back({{"index", t.fan},
                      {"target", opt(t.target)},
                      {"startActual", t.startActual},
                      {"lastActual", v.lastActual},
                      {"manual", v.manual},
                      {"manualAfterS", opt(v.manualAfter)},
                      {"reached", v.reached},
                      {"reachedAfterS", opt(v.reachedAfter)},
                      {"moved", v.moved},
                      {"error", opt(v.error)},
                      {"finding", v.finding}});
    }
    ordered_json handBack = nullptr;
    if (f.handBack) {
      handBack = {{"sent", f.handBack->sent},
                  {"modes", f.handBack->modes},
                  {"problem", opt(f.handBack->failure)},
                  {"automatic", handedBack(*f.handBack)},
                  {"finding", handBackFinding(*f.handBack)}};
    }
    // Results of a trial take precedence over the held-off flag. Both forms have the same three
    // keys, and null means that neither a trial nor a held-off one was recorded.
    doc["try"] = {{"fans", fans}, {"handBack", handBack}, {"heldOff", false}};
  } else if (f.tryHeldOff) {
    doc["try"] = {{"fans", ordered_json::array()}, {"handBack", nullptr}, {"heldOff", true}};
  } else {
    doc["try"] = nullptr;
  }
  doc["findings"] = j.findings;
  try {
    // dump throws on text that is not valid UTF-8. The second call writes a replacement character
    // for the bad bytes, so the report is still produced.
    return doc.dump();
  } catch (...) {  // text that is not UTF-8, from a command's output
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace tavrin::cli
