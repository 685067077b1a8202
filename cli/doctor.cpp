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

constexpr double OVERRIDE_C = 100;  // the daemon's thermal override

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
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

bool automatic(std::string_view mode) {
  return mode == "auto" || mode == "system";
}

std::optional<std::string> optionalText(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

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
  info.endedBy = st.endedBy;
  if (auto m = doc.find("machine"); m != doc.end() && m->is_object()) {
    auto key = optionalText(*m, "modeKey");
    auto ftst = m->find("ftst");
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
    if (line.size() < 2 || line[0] != '\t' || line[1] == '\t') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 3));
    if (name == "state" && !st.state) st.state = std::string(value);
    if (name == "last exit code" && !st.lastExit) st.lastExit = std::string(value);
    if (name == "pid" && !st.pid) {
      char* end = nullptr;
      const std::string digits(value);
      const long long pid = std::strtoll(digits.c_str(), &end, 10);
      if (!digits.empty() && end && *end == '\0') st.pid = pid;
    }
  }
  return st;
}

std::string parseSwVers(std::string_view output) {
  std::string name, version, build, flat;
  for (auto line : lines(output)) {
    const auto colon = line.find(':');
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
    const bool dated = line.size() >= 10 && line[4] == '-' && line[7] == '-' &&
                       std::isdigit(static_cast<unsigned char>(line[0])) != 0;
    if (dated) entries.emplace_back(trim(line));
  }
  if (entries.size() > count) {
    entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(count));
  }
  return entries;
}

std::optional<std::int64_t> trialTarget(std::int64_t min, std::int64_t max) {
  if (min < 0 || max <= 0 || max < min) return std::nullopt;
  return min + (max - min) / 2;
}

bool nearTarget(std::int64_t actual, std::int64_t target) {
  if (actual < 0) return false;
  const double tolerance = std::max(50.0, 0.02 * static_cast<double>(target));
  return std::abs(static_cast<double>(actual - target)) <= tolerance;
}

bool trialDone(const Trial& trial) {
  if (!trial.target || trial.samples.empty()) return false;
  const TrialSample& last = trial.samples.back();
  return last.mode == "manual" && nearTarget(last.actual, *trial.target);
}

bool trialRefused(const Trial& trial, bool ftst) {
  if (ftst || trial.samples.size() < 2) return false;
  return std::all_of(trial.samples.end() - 2, trial.samples.end(),
                     [](const TrialSample& s) { return s.mode != "manual" && s.error; });
}

std::optional<std::string> foreignSpeeds(const DaemonInfo& now) {
  if (now.maxTempC >= OVERRIDE_C) return std::nullopt;
  for (const FanRow& row : now.fans) {
    // An earlier fan's check whose hand-back has not taken yet is the check's own too.
    if (row.mode != "manual" || row.target == trialTarget(row.min, row.max)) continue;
    return fanName(row.index) + " at " + std::to_string(row.target) + " RPM";
  }
  return std::nullopt;
}

TrialVerdict judgeTrial(const Trial& trial, bool daemonRoot) {
  TrialVerdict v;
  const std::string fan = fanName(trial.fan) + ": ";
  if (!trial.target) {
    v.outcome = TrialVerdict::Outcome::NotTried;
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
    v.manualAfter = trial.samples[run].at;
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
  v.moved = trial.startActual >= 0 && v.lastActual >= 0 &&
            std::abs(static_cast<double>(v.lastActual - target)) + tolerance <
                std::abs(static_cast<double>(trial.startActual - target));

  const std::string of = std::to_string(v.lastActual) + " of " + std::to_string(target) + " RPM";
  // How long the check waited: from the set to its last poll.
  const std::string waited = seconds(trial.samples.empty() ? 0 : trial.samples.back().at);
  using O = TrialVerdict::Outcome;
  v.outcome = O::Refused;
  if (trial.interrupted) {
    v.outcome = O::Interrupted;
    v.finding = fan + "the check was interrupted; every fan was handed back";
  } else if (trial.failure) {
    v.outcome = O::Failure;
    v.finding = fan + "the daemon stopped answering during the check (" + *trial.failure + ")";
  } else if (trial.takenBy) {
    v.outcome = O::Taken;
    v.finding = fan + "another client took the fans " + waited + " into the check (" +
                *trial.takenBy + "); the check stopped and left them to it";
  } else if (trial.asleep) {
    v.outcome = O::Asleep;
    v.finding = fan + "the Mac went to sleep " + waited +
                " into the check, and the daemon handed the fans back; try again after the wake";
  } else if (v.reached) {
    v.outcome = O::Works;
    // Read as something else before it went manual for good: how long the system held it.
    std::string held;
    if (v.manualAfter && trial.samples.front().mode != "manual") {
      held = "; the system held the fan for the first " + seconds(*v.manualAfter);
    }
    v.finding = fan + "manual control works (reached " + of + " in " + seconds(*v.reachedAfter) +
                held + ")";
  } else if (v.manual) {
    v.outcome = O::Slow;
    const std::string after = " after " + waited;
    v.finding = fan + "the fan went manual, but " +
                (v.moved ? "its speed only came to " + of + after
                         : "its speed did not move toward " + std::to_string(target) +
                               " RPM (it reads " + std::to_string(v.lastActual) + ")" + after);
  } else if (!daemonRoot) {
    v.outcome = O::NotRoot;
    v.finding = fan + "the daemon is not running as root, so its writes fail; start it as root";
  } else if (v.error && v.error->find("not privileged") != std::string::npos) {
    v.finding = fan + "macOS refused the write (not privileged; waited " + waited +
                "); manual control is not possible on this Mac with this release";
  } else if (v.error && *v.error == "mode taken back by the system") {
    v.outcome = O::SystemHolds;
    v.finding = fan + "the system took the mode back for " + waited +
                "; manual control did not take on this Mac";
  } else if (v.error) {
    v.finding = fan + "the write was refused (" + *v.error + "; waited " + waited +
                "); manual control did not work";
  } else {
    const std::string mode = trial.samples.empty() ? "unknown" : trial.samples.back().mode;
    if (mode == "system") v.outcome = O::SystemHolds;
    v.finding = fan + "the Mac refused manual mode (it still reads " + mode + " after " + waited +
                "); manual control did not work";
  }
  return v;
}

bool handedBack(const HandBack& h) {
  return h.sent && !h.failure && !h.modes.empty() &&
         std::all_of(h.modes.begin(), h.modes.end(), automatic);
}

std::string handBackFinding(const HandBack& h) {
  if (h.leftAlone) return "hand-back: not sent, since the fans are another client's now";
  if (!h.sent) {
    return "hand-back: it could not be sent (" + h.failure.value_or("no reply") +
           "); run tavrin-fan auto";
  }
  if (h.failure) return "hand-back: sent, but the status after it is unknown (" + *h.failure + ")";
  std::vector<std::string> still;
  for (std::size_t i = 0; i < h.modes.size(); ++i) {
    if (!automatic(h.modes[i])) still.push_back(fanName(static_cast<std::int64_t>(i)));
  }
  if (still.empty()) return "hand-back: every fan reads automatic again";
  std::string which;
  for (const auto& f : still) which += (which.empty() ? "" : ", ") + f;
  return "hand-back: " + which + " still not automatic; run tavrin-fan auto";
}

namespace {

constexpr const char* BOOTSTRAP = "sudo launchctl bootstrap system";
constexpr const char* PLIST = "/Library/LaunchDaemons/com.tavrin.fanhelper.plist";
constexpr const char* FROM_SOURCE = "scripts/run.sh";

}  // namespace

std::string startAdvice(const SystemInfo& system) {
  if (system.host == HostKind::MacOS) {
    if (system.launchd && system.launchd->loaded) {
      return "restart it with: sudo launchctl kickstart -k system/com.tavrin.fanhelper";
    }
    return std::string("start it with: ") + BOOTSTRAP + " " + PLIST;
  }
  return std::string("start it with ") + FROM_SOURCE +
         ", or as root: tavrin-vsmc & TavrinFanHelper";
}

std::vector<std::string> startHint(HostKind host) {
  if (host == HostKind::MacOS) {
    // The command continued on a second line, to paste as it is: it is wider than a terminal.
    return {"tavrin-fan: is the daemon loaded? After the install it starts with",
            std::string("  ") + BOOTSTRAP + " \\", std::string("    ") + PLIST};
  }
  return {std::string("tavrin-fan: is the daemon running? In a source tree: ") + FROM_SOURCE +
          " starts it"};
}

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
    if (const auto gap = line.find("  ", lead); gap != std::string_view::npos) {
      const auto value = line.find_first_not_of(' ', gap);
      if (value != std::string_view::npos && value < 24) indent = value;
    }
    const std::string pad(indent, ' ');
    std::string current(line.substr(0, lead));
    std::string_view rest = line.substr(lead);
    while (!rest.empty()) {
      const std::size_t used = columns(current);
      const std::size_t room = used < width ? width - used : 1;
      // The longest prefix that fits and ends before a space; else a cut at `room` characters.
      // A break at a space that would leave no more than the indent on this line (a label
      // before a value too long for any line) is no use: the value is cut instead.
      std::size_t cut = 0, chars = 0, lastSpace = std::string_view::npos;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if ((static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80) continue;
        if (chars == room) {
          cut = i;
          break;
        }
        if (rest[i] == ' ' && used + chars >= indent) lastSpace = i;
        ++chars;
        cut = rest.size();
      }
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
  out.append(LABEL > label.size() ? LABEL - label.size() : 1, ' ');
  out.append(value);
  out.push_back('\n');
  return out;
}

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
  if (d.statusVersion < 2) {
    out += "; its status is version 1 (older than the client)";
  } else if (!d.version) {
    out += "; it does not report its release (older than the client)";
  } else if (*d.version != f.clientVersion) {
    out += "; its release " + *d.version + " differs from the client's " + f.clientVersion;
  }
  return out;
}

struct Judged {
  std::vector<TrialVerdict> verdicts;
  std::vector<std::string> findings;  // every finding of the report, in order
};

Judged judgeAll(const DoctorFacts& f) {
  Judged j;
  j.findings.push_back(daemonFinding(f));
  const auto* d = std::get_if<DaemonInfo>(&f.daemon);
  if (f.trials) {
    for (const Trial& t : *f.trials) {
      j.verdicts.push_back(judgeTrial(t, d && d->root));
      j.findings.push_back(j.verdicts.back().finding);
    }
  }
  if (f.handBack) j.findings.push_back(handBackFinding(*f.handBack));
  if (f.tryHeldOff) j.findings.emplace_back(TRY_HELD_OFF);
  return j;
}

}  // namespace

std::string worstFinding(const DoctorFacts& f) {
  const auto* d = std::get_if<DaemonInfo>(&f.daemon);
  if (!d) return "the daemon does not answer; " + startAdvice(f.system);
  // A fan that may still be forced comes before anything else the daemon says.
  if (f.handBack && !f.handBack->leftAlone && !handedBack(*f.handBack)) {
    return handBackFinding(*f.handBack);
  }
  if (!d->root) {
    return "the daemon is not running as root, so no fan can be forced; start it as root";
  }
  using O = TrialVerdict::Outcome;
  // The fans of each outcome, and the first verdict of each.
  std::vector<std::pair<O, std::vector<std::int64_t>>> seen;
  std::vector<TrialVerdict> verdicts;
  if (f.trials) {
    for (const Trial& t : *f.trials) {
      verdicts.push_back(judgeTrial(t, d->root));
      auto it = std::find_if(seen.begin(), seen.end(),
                             [&](const auto& s) { return s.first == verdicts.back().outcome; });
      if (it == seen.end()) it = seen.insert(seen.end(), {verdicts.back().outcome, {}});
      it->second.push_back(t.fan);
    }
  }
  auto fansOf = [&](O outcome) -> std::optional<std::string> {
    for (const auto& [o, fans] : seen) {
      if (o != outcome) continue;
      std::string names = fans.size() == 1 ? "fan " : "fans ";
      for (std::size_t i = 0; i < fans.size(); ++i) {
        names += (i == 0 ? "" : ", ") + std::to_string(fans[i]);
      }
      return names;
    }
    return std::nullopt;
  };
  auto firstOf = [&](O outcome) {
    return std::find_if(verdicts.begin(), verdicts.end(),
                        [&](const TrialVerdict& v) { return v.outcome == outcome; })
        ->finding;
  };
  if (fansOf(O::Failure)) return firstOf(O::Failure);
  if (auto fans = fansOf(O::Refused)) {
    return "the Mac refused manual control of " + *fans +
           ": the fans of this Mac cannot be controlled as it is";
  }
  if (auto fans = fansOf(O::SystemHolds)) {
    return "the system's thermal control holds " + *fans +
           " and did not yield: manual control did not take";
  }
  const bool unreadable =
      d->maxTempC <= 0 || std::any_of(d->fans.begin(), d->fans.end(), [](const FanRow& r) {
        return r.actual < 0 || r.min < 0 || r.max < 0;
      });
  if (unreadable || fansOf(O::NotTried)) {
    return std::string("the sensors do not answer (") +
           (d->maxTempC <= 0 ? "no temperature" : "fan readings ?") +
           "): the daemon cannot read this Mac; paste this report into a bug report";
  }
  if (auto fans = fansOf(O::Slow)) {
    return *fans + " went manual but did not come to its speed: the fan may be held or faulty";
  }
  if (fansOf(O::Taken)) {
    return "another client took the fans during the check; try again once it hands them back";
  }
  if (fansOf(O::Asleep)) {
    return "the Mac went to sleep during the check; run tavrin-fan doctor --try after the wake";
  }
  if (fansOf(O::Interrupted)) return "the check was interrupted; every fan was handed back";
  if (f.tryHeldOff) return TRY_HELD_OFF;
  for (const FanRow& fan : d->fans) {
    if (fan.error) {
      return "the daemon reports an error for " + fanName(fan.index) +
             "; tavrin-fan doctor --try checks manual control";
    }
  }
  if (d->statusVersion < 2 || !d->version || *d->version != f.clientVersion) {
    return daemonFinding(f);
  }
  std::string well = "all well: the daemon answers, running as root";
  if (fansOf(O::Works) && seen.size() == 1) well += "; manual control works on every fan";
  return well;
}

namespace {

std::string hostName(HostKind h) {
  return h == HostKind::MacOS ? "macOS" : "Linux";
}

std::string launchdText(const LaunchdState& l) {
  if (!l.loaded) return "com.tavrin.fanhelper not loaded (" + l.problem.value_or("") + ")";
  std::string out = "com.tavrin.fanhelper loaded";
  if (l.state) out += ", " + *l.state;
  if (l.pid) out += ", pid " + std::to_string(*l.pid);
  if (l.lastExit) out += ", last exit status " + *l.lastExit;
  return out;
}

}  // namespace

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
    for (std::size_t i = 1; i < j.findings.size(); ++i) out += "  " + j.findings[i] + "\n";
  }
  out += "\nfinding: " + worstFinding(f) + "\n";
  return fitWidth(out, 80);
}

std::string doctorJson(const DoctorFacts& f) {
  const Judged j = judgeAll(f);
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
    doc["try"] = {{"fans", fans}, {"handBack", handBack}, {"heldOff", false}};
  } else if (f.tryHeldOff) {
    doc["try"] = {{"fans", ordered_json::array()}, {"handBack", nullptr}, {"heldOff", true}};
  } else {
    doc["try"] = nullptr;
  }
  doc["findings"] = j.findings;
  doc["verdict"] = worstFinding(f);
  try {
    return doc.dump();
  } catch (...) {  // text that is not UTF-8, from a command's output
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace tavrin::cli
