/*
 * Gathers the facts for the doctor report and prints it as text or JSON. runDoctor reads the
 * daemon's status first, then runs the host's commands one after another, and tries fans only when
 * the live check was asked for, the status was readable and manual control was not already in
 * force. Each trial sets one fan and polls it, with heartbeats in between; a hand-back of all fans
 * follows the trials, whether they completed or stopped early. Failures travel as text inside the
 * gathered facts rather than as exceptions, so one source that fails still leaves the rest of the
 * report.
 */
#include "doctor_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <cerrno>
#include <climits>
#include <iostream>
#include <optional>
#include <variant>

#include "platform/version.h"
#include "reply.h"
#include "session.h"

extern char** environ;  // NOLINT(readability-identifier-naming): the C library's own name

namespace tavrin::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 1 << 20 is 1,048,576 bytes. It is tested before a chunk is appended, so the kept output can pass
// it by less than one 4096-byte chunk.
constexpr std::size_t MAX_OUTPUT = 1 << 20;
constexpr auto COMMAND_TIMEOUT = 15s;
constexpr auto POLL_EVERY = 200ms;
constexpr auto HAND_BACK_WAIT = 3s;

const std::string SERVICE = "system/com.tavrin.fanhelper";

// A failed request and a body that does not parse both come back as the string alternative, so
// callers have one failure case to test.
std::variant<DaemonInfo, std::string> readDaemon(const Daemon& daemon) {
  auto reply = daemon.status();
  if (auto* f = std::get_if<Failure>(&reply)) return f->message;
  return parseDaemonInfo(std::get<StatusReply>(reply).body);
}

// The result reads inverted: a value is the reason for failure, and nullopt means the daemon took
// the command.
std::optional<std::string> command(const Daemon& daemon, std::string_view target) {
  if (auto f = daemon.command(target)) return f->message;
  return std::nullopt;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One fan at the middle of its range until it is there or its time is up; then handed back.
Trial tryFan(const FanRow& fan, const Daemon& daemon, SignalLoop& interrupts) {
  Trial t;
  t.fan = fan.index;
  t.target = trialTarget(fan.min, fan.max);
  t.startActual = fan.actual;
  // Without a usable target nothing is sent and no failure is set, so runDoctor goes on to the
  // next fan.
  if (!t.target) return t;
  // For fan 0 with limits 2000 and 5000 the target is 3500, and the request is "/set?f0=3500".
  if (auto why =
          command(daemon, "/set?f" + std::to_string(fan.index) + "=" + std::to_string(*t.target))) {
    t.failure = *why;
    return t;
  }
  const auto start = Clock::now();
  auto nextPoll = start + POLL_EVERY;
  auto nextBeat = start + HEARTBEAT_EVERY;
  for (;;) {
    if (interrupts.waitUntil(nextPoll)) {
      t.interrupted = true;
      break;
    }
    // Counted from the previous due time rather than from now, so the time spent on requests does
    // not add to the interval.
    nextPoll += POLL_EVERY;
    // Heartbeats are checked only on a poll tick, so one can go out up to a poll interval after it
    // falls due.
    if (Clock::now() >= nextBeat) {
      nextBeat += HEARTBEAT_EVERY;
      if (auto why = command(daemon, "/heartbeat")) {
        t.failure = *why;
        break;
      }
    }
    auto now = readDaemon(daemon);
    if (auto* why = std::get_if<std::string>(&now)) {
      t.failure = *why;
      break;
    }
    const auto& fans = std::get<DaemonInfo>(now).fans;
    // The index serves as a position in the daemon's list. It is checked on every poll because
    // each status is a fresh list that may be shorter.
    const auto i = static_cast<std::size_t>(fan.index);
    if (i >= fans.size()) {
      t.failure = "the daemon no longer lists the fan";
      break;
    }
    t.samples.push_back({since(start), fans[i].mode, fans[i].actual, fans[i].error});
    // The sample is stored before the test, so the one that ends the trial is kept. At 200 ms per
    // poll, a fan that never gets there yields about 50 samples in 10 s.
    if (trialDone(t) || t.samples.back().at >= TRIAL_SECONDS) break;
  }
  return t;
}

HandBack handBackAll(const Daemon& daemon, SignalLoop& interrupts) {
  HandBack h;
  if (auto why = command(daemon, "/auto")) {
    h.failure = *why;
    return h;
  }
  // From here on, sent stays true even if a later status read fails: the request was accepted, but
  // its effect could not be confirmed.
  h.sent = true;
  const auto deadline = Clock::now() + HAND_BACK_WAIT;
  for (;;) {
    auto now = readDaemon(daemon);
    if (auto* why = std::get_if<std::string>(&now)) {
      h.failure = *why;
      return h;
    }
    h.modes.clear();
    for (const auto& f : std::get<DaemonInfo>(now).fans) h.modes.push_back(f.mode);
    // The deadline is tested after a read, so the modes are read at least once, and those returned
    // are from the last successful read.
    if (handedBack(h) || Clock::now() >= deadline) return h;
    // A signal now changes nothing: the fans are already handed back.
    (void)interrupts.waitUntil(std::min(deadline, Clock::now() + POLL_EVERY));
  }
}

std::string firstLine(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

// Runs of blanks become one space and both ends are trimmed: "a\t\n b \n" gives "a b".
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string whyNot(const std::string& what, const CommandResult& r) {
  // This test must come first, since a command that never ran also carries the exit status -1.
  if (!r.ran) return what + " could not be run";
  if (r.exitStatus < 0) return what + " did not finish";
  const std::string line = firstLine(r.output);
  return what + " exited with status " + std::to_string(r.exitStatus) +
         (line.empty() ? std::string() : ": " + line);
}

// The simulator beside this program, else the one on PATH.
std::string simulatorProgram() {
#if defined(__linux__)
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string path(self, static_cast<std::size_t>(n));
    // Keeps the path up to and including its last slash: "/opt/bin/tavrin-fan" gives
    // "/opt/bin/tavrin-vsmc".
    path = path.substr(0, path.rfind('/') + 1) + "tavrin-vsmc";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
#endif
  return "tavrin-vsmc";
}

}  // namespace

// An empty argv, a failed pipe and a failed spawn all return the untouched result: ran false, exit
// status -1, no output.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  CommandResult result;
  if (argv.empty()) return result;
  int fds[2];
  if (::pipe(fds) != 0) return result;
  // Descriptors that close themselves; asio reads nothing from them here.
  asio::io_context io;
  asio::posix::stream_descriptor readEnd(io, fds[0]), writeEnd(io, fds[1]);
  ::fcntl(readEnd.native_handle(), F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.native_handle(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.native_handle(), STDERR_FILENO);
  // Must come after both dup2 actions, which copy from this descriptor.
  posix_spawn_file_actions_addclose(&actions, writeEnd.native_handle());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers refer to the caller's strings, which must stay unchanged until the spawn call
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy has to go, or the read loop would never see end of file after the child
  // exits.
  writeEnd.close();
  if (spawned != 0) return result;

  const auto deadline = Clock::now() + timeout;
  bool late = false;
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd p{readEnd.native_handle(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that timed out returns to the top, where the deadline test sets late.
    if (ready <= 0) continue;
    const ssize_t n = ::read(readEnd.native_handle(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output past the cap is still read and dropped, since a child writing to a full pipe would
    // block.
    if (result.output.size() < MAX_OUTPUT) result.output.append(chunk, static_cast<std::size_t>(n));
  }
  // Killing comes before waitpid, which would otherwise wait for a child that is still running.
  if (late) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // posix_spawnp reports a program it cannot find as an exit status of 127 on some systems.
  result.ran = !(WIFEXITED(status) && WEXITSTATUS(status) == 127 && result.output.empty());
  result.exitStatus = !late && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

CommandRunner systemRunner() {
  return [](const std::vector<std::string>& argv) {
    return runCommand(argv, std::chrono::duration_cast<std::chrono::milliseconds>(COMMAND_TIMEOUT));
  };
}

HostKind thisHost() {
#if defined(__APPLE__)
  return HostKind::MacOS;
#else
  return HostKind::Linux;
#endif
}

SystemInfo gatherSystem(HostKind host, const CommandRunner& run, const std::string& simulator) {
  SystemInfo info;
  info.host = host;
  if (host == HostKind::MacOS) {
    const CommandResult vers = run({"sw_vers"});
    info.os = vers.ran && vers.exitStatus == 0 ? parseSwVers(vers.output) : whyNot("sw_vers", vers);

    const CommandResult launchctl = run({"launchctl", "print", SERVICE});
    if (launchctl.ran) {
      // A nonzero status goes to the parser too; only a launchctl that could not be run is
      // reported through problem here.
      info.launchd = parseLaunchctlPrint(launchctl.exitStatus, launchctl.output);
    } else {
      info.launchd = LaunchdState{};
      info.launchd->problem = whyNot("launchctl", launchctl);
    }

    const CommandResult log = run(
        {"log", "show", "--predicate", "subsystem == \"com.tavrin.fanhelper\"", "--last", "1h"});
    if (log.ran && log.exitStatus == 0) {
      // An empty list means the log was read and had no entries, while an absent one means it
      // could not be read.
      info.log = lastLogEntries(log.output, 20);
    } else {
      info.logProblem = whyNot("log show", log);
    }
    return info;
  }
  const CommandResult uname = run({"uname", "-a"});
  info.os = uname.ran && uname.exitStatus == 0 ? oneLine(uname.output) : whyNot("uname -a", uname);
  SimulatorState sim;
  const CommandResult stats = run({simulator, "ctl", "stats"});
  sim.answers = stats.ran && stats.exitStatus == 0;
  // The service is asked for only after stats has answered; if that second command fails, the
  // field just stays absent.
  if (sim.answers) {
    sim.stats = oneLine(stats.output);
    const CommandResult service = run({simulator, "ctl", "service"});
    if (service.ran && service.exitStatus == 0) sim.service = oneLine(service.output);
  }
  info.simulator = sim;
  return info;
}

int runDoctor(bool json, bool live) {
  const Daemon daemon;
  DoctorFacts facts;
  facts.clientVersion = std::string(platform::RELEASE_VERSION);
  facts.daemon = readDaemon(daemon);
  facts.system = gatherSystem(thisHost(), systemRunner(), simulatorProgram());
  // Points into facts.daemon, and the loop below walks its fans, so that member must not be
  // reassigned. Fresh readings go into a separate variable.
  const auto* info = std::get_if<DaemonInfo>(&facts.daemon);
  facts.tryHeldOff = live && info && info->controlling;
  if (live && info && !facts.tryHeldOff) {
    SignalLoop interrupts;
    facts.trials.emplace();
    // Goes to standard error, which keeps standard output for the report alone.
    if (!json) std::cerr << "tavrin-fan: trying each fan in turn, up to 10 s each; Ctrl-C stops\n";
    for (const FanRow& fan : info->fans) {
      // The speed the fan has now, just before it is tried.
      FanRow now = fan;
      // If this read fails or no longer lists the fan, the row from the first status is used.
      if (auto fresh = readDaemon(daemon); std::holds_alternative<DaemonInfo>(fresh)) {
        const auto& fans = std::get<DaemonInfo>(fresh).fans;
        if (static_cast<std::size_t>(fan.index) < fans.size())
          now = fans[static_cast<std::size_t>(fan.index)];
      }
      facts.trials->push_back(tryFan(now, daemon, interrupts));
      const Trial& t = facts.trials->back();
      // Leaving before the "/auto" below is fine for the fan just set, because handBackAll sends
      // the same command after the loop.
      if (t.interrupted || t.failure) break;
      // Each fan alone: the next one is tried with this one back in automatic mode.
      if (t.target) (void)command(daemon, "/auto");
    }
    facts.handBack = handBackAll(daemon, interrupts);
  }
  std::cout << (json ? doctorJson(facts) + "\n" : formatDoctor(facts)) << std::flush;
  // The exit status depends only on whether the first status was readable; a failed or interrupted
  // trial shows in the report but does not change it.
  return info ? EXIT_OK : EXIT_DAEMON;
}

}  // namespace tavrin::cli
