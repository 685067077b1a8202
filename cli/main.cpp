// tavrin-fan: the command-line client of the fan helper daemon.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "arguments.h"
#include "base/version.h"
#include "curve_run.h"
#include "curve_view.h"
#include "doctor_run.h"
#include "reply.h"
#include "session.h"
#include "set_report.h"
#include "status_view.h"
#include "watch_view.h"

namespace {

using namespace tavrin::cli;

int fail(const Failure& f) {
  std::cerr << "tavrin-fan: " << f.message << '\n';
  if (f.noDaemon) {
    for (const std::string& line : startHint(thisHost())) std::cerr << line << '\n';
  }
  return f.exitCode;
}

int runStatus(const Command& cmd) {
  auto st = Daemon().status();
  if (auto* f = std::get_if<Failure>(&st)) return fail(*f);
  const auto& s = std::get<StatusReply>(st);
  std::cout << (cmd.json ? s.body + "\n" : formatStatus(s.status)) << std::flush;
  return EXIT_OK;
}

TerminalSize terminalSize() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return {};
  return {ws.ws_col, ws.ws_row};
}

std::string clockTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  return std::string(text, std::strftime(text, sizeof text, "%H:%M:%S", &local));
}

// The terminal shows the alternate screen without a cursor while `watch` draws, and gets its
// own screen back however the loop ends.
class Screen {
 public:
  explicit Screen(bool active) : active_(active) {
    if (active_) std::cout << "\x1b[?1049h\x1b[?25l" << std::flush;
  }
  ~Screen() {
    if (active_) std::cout << "\x1b[?25h\x1b[?1049l" << std::flush;
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // `height`: the screen's rows, 0 if unknown.
  void draw(const std::string& frame, std::size_t height) const {
    if (!active_) {  // a pipe or a file: one plain frame per poll, an empty line between
      std::cout << frame << '\n' << std::flush;
      return;
    }
    // Home, then each line cleared and written, then the rest of the screen: no flicker. No
    // newline after the screen's last row, which would scroll the first one away, and no
    // erase on a full row, which a pending wrap would let eat its last cell.
    std::string out = "\x1b[H";
    std::size_t start = 0, rows = 0;
    while (start < frame.size()) {
      auto end = frame.find('\n', start);
      if (end == std::string::npos) end = frame.size();
      if (rows > 0) out += "\r\n";
      out += "\x1b[2K";
      out.append(frame, start, end - start);
      ++rows;
      start = end + 1;
    }
    if (height == 0 || rows < height) out += "\r\n\x1b[J";
    std::cout << out << std::flush;
  }

 private:
  bool active_;
};

int runWatch(const Command& cmd) {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(cmd.interval));
  const WatchStyle style =
      watchStyle(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
  SignalLoop loop;
  Screen screen(style.screen);
  History history;
  std::string lastAnswer;
  std::optional<Poll> last;  // redrawn at once when the terminal is resized
  auto draw = [&] {
    const TerminalSize size = style.screen ? terminalSize() : TerminalSize{};
    screen.draw(formatWatch(*last, history, cmd.interval, style, size), size.height);
  };
  if (style.screen) {
    loop.onResize([&] {
      if (last) draw();
    });
  }
  auto code = loop.run(period, [&]() -> std::optional<int> {
    Poll poll;
    poll.time = clockTime();
    // Ctrl-C ends the view at once, even while a silent daemon keeps a poll waiting.
    auto st = Daemon().status(/*interruptible=*/true);
    if (auto* f = std::get_if<Failure>(&st); f && f->interrupted) return std::nullopt;
    if (auto* f = std::get_if<Failure>(&st)) {
      // Unreachable or a reply it never sends: say so in place of the table, and poll on.
      history.addFailure();
      poll.failure = f->message;
    } else {
      poll.status = std::get<StatusReply>(std::move(st)).status;
      history.add(*poll.status);
      lastAnswer = poll.time;
    }
    poll.lastAnswer = lastAnswer;
    last = std::move(poll);
    draw();
    return std::nullopt;
  });
  return code.value_or(EXIT_OK);
}

// The fans as the daemon reports them right after a set, with what the table alone does not say.
std::variant<SetReport, Failure> reportSet(const Daemon& daemon, const Command& cmd) {
  auto st = daemon.status();
  if (auto* f = std::get_if<Failure>(&st)) {
    return Failure{f->exitCode, "the set was sent, but the status after it: " + f->message};
  }
  const auto& [after, body] = std::get<StatusReply>(st);
  std::cout << (cmd.json ? body + "\n" : formatStatus(after)) << std::flush;
  SetReport report = judgeSet(cmd.speeds, after);
  for (const std::string& note : report.notes) std::cerr << "tavrin-fan: " << note << '\n';
  return report;
}

int runSet(const Command& cmd) {
  const Daemon daemon;
  std::optional<SignalLoop> loop;
  if (cmd.hold) loop.emplace();
  // The fan count comes from the daemon: check every index before anything is sent.
  auto st = daemon.status();
  if (auto* f = std::get_if<Failure>(&st)) return fail(*f);
  const auto fans = static_cast<std::int64_t>(std::get<StatusReply>(st).status.fans.size());
  if (auto why = checkFans(cmd.speeds, fans)) return fail({EXIT_USAGE, *why});
  if (cmd.hold && !forcesAFan(cmd.speeds, fans))
    return fail({EXIT_USAGE, holdForcesNothing().message});

  const std::string target = setTarget(cmd.speeds);
  if (auto f = daemon.command(target)) return fail(*f);
  auto reported = reportSet(daemon, cmd);
  if (auto* f = std::get_if<Failure>(&reported)) return fail(*f);
  const SetReport& report = std::get<SetReport>(reported);
  // Nothing to lapse and nothing to hold; but a hold waits out a sleep and takes control again.
  if (report.forcedNone && (!cmd.hold || !report.asleep())) return EXIT_NOT_FORCED;
  if (!cmd.hold) {
    if (!forcesAFan(cmd.speeds, fans)) return EXIT_OK;
    std::cerr << "tavrin-fan: the fans return to automatic control in 6 s; --hold keeps control\n";
    return EXIT_OK;
  }
  std::cerr << "tavrin-fan: holding manual control; Ctrl-C hands the fans back\n";
  HoldOptions options;
  options.holdingAlready = true;
  // The same set throughout: it takes control again after a sleep, as at first.
  auto ended = hold(daemon, *loop, options, [&](const HoldPoll& poll) {
    return poll.holding ? HoldAction::heartbeat() : HoldAction::set(target);
  });
  return ended ? fail(*ended) : EXIT_OK;
}

std::variant<Curve, Failure> curveOf(const Command& cmd) {
  if (cmd.curve || !cmd.configFile) return cmd.curve.value_or(Curve{});
  // A leading "~/" is the home directory: launchd, which runs the curve as a service, passes
  // its arguments as they are written.
  std::string path = *cmd.configFile;
  const char* home = std::getenv("HOME");
  if (path.starts_with("~/") && home != nullptr && *home != '\0') path = home + path.substr(1);
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Failure{EXIT_USAGE,
                   "cannot read " + path + ": " + std::generic_category().message(errno)};
  std::ostringstream content;
  content << in.rdbuf();
  auto curve = parseCurveFile(content.str(), path);
  if (auto* err = std::get_if<CurveError>(&curve)) return Failure{EXIT_USAGE, err->message};
  return std::get<Curve>(std::move(curve));
}

// Each fan's chart of the curve (of every preset when none is given), in RPM when the daemon
// gives the fans' ranges, else in percent where the curve allows it.
int runCurveShow(const Command& cmd, const Curve& given) {
  std::vector<std::pair<std::string, Curve>> curves;
  if (!cmd.curve && !cmd.configFile) {
    for (const CurvePreset& p : curvePresets()) {
      const std::string_view name[] = {p.name};
      curves.emplace_back(std::string(p.name) + ": " + std::string(p.points),
                          std::get<Curve>(parseCurve(name)));
    }
  } else {
    curves.emplace_back("", given);
  }
  const TerminalSize size = isatty(STDOUT_FILENO) == 1 ? terminalSize() : TerminalSize{};
  const std::size_t width = size.width > 0 ? std::min<std::size_t>(size.width, 80) : 80;
  auto st = Daemon().status();
  const auto* status = std::get_if<StatusReply>(&st);
  if (const auto* f = std::get_if<Failure>(&st)) {
    for (const auto& [heading, curve] : curves) {
      if (!drawableInPercent(curve)) {
        return fail({EXIT_DAEMON, "RPM points need each fan's range, and " + f->message});
      }
    }
    std::cerr << "tavrin-fan: without the daemon the fans' ranges are unknown: the speed is in "
                 "percent of each fan's range\n";
  }
  bool first = true;
  for (const auto& [heading, curve] : curves) {
    if (!first) std::cout << '\n';
    first = false;
    if (!heading.empty()) std::cout << heading << "\n\n";
    if (!status) {
      std::cout << drawCurve(curve, std::nullopt, "speed in percent of each fan's range", width);
      continue;
    }
    for (const FanRow& fan : status->status.fans) {
      const std::string name = "fan " + std::to_string(fan.index);
      if (fan.min < 0 || fan.max <= 0 || fan.max < fan.min) {
        std::cout << name << ": its limits cannot be read\n";
        continue;
      }
      const FanRange range{static_cast<double>(fan.min), static_cast<double>(fan.max)};
      std::cout << drawCurve(
          curve, range,
          name + ": " + groupedRpm(range.min) + " to " + groupedRpm(range.max) + " RPM", width);
    }
  }
  return EXIT_OK;
}

int runCurve(const Command& cmd) {
  auto given = curveOf(cmd);
  if (auto* f = std::get_if<Failure>(&given)) return fail(*f);
  const Curve& curve = std::get<Curve>(given);
  if (cmd.show) return runCurveShow(cmd, curve);

  SignalLoop loop;
  Quietness quiet;
  quiet.hysteresisC = cmd.hysteresisC;
  CurveHold curveHold(curve, quiet, cmd.interval);
  HoldOptions options;
  options.period = std::chrono::duration_cast<SignalLoop::Clock::duration>(
      std::chrono::duration<double>(cmd.interval));
  options.waitForDaemon = true;  // a service may start before the daemon
  if (cmd.quiet) options.say = [](const std::string&) {};
  if (!cmd.quiet) std::cerr << "tavrin-fan: the fans follow the curve; Ctrl-C hands them back\n";
  auto ended = hold(Daemon(), loop, options, [&](const HoldPoll& poll) {
    auto d = curveHold.decide(poll);
    if (d.note && !cmd.quiet) std::cerr << "tavrin-fan: " << *d.note << '\n';
    if (d.change && !cmd.quiet) {
      std::cout << (cmd.json ? changeJson(d.tempC, *d.change) : changeLine(d.tempC, *d.change))
                << '\n'
                << std::flush;
    }
    return d.action;
  });
  if (ended) return fail(*ended);
  return EXIT_OK;
}

int runAuto() {
  if (auto f = Daemon().command("/auto")) return fail(*f);
  std::cout << "every fan handed back to automatic control\n";
  return EXIT_OK;
}

}  // namespace

// An exception that reaches here is a fault: it ends the client loudly, with its message.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parseArguments(args);
  if (auto* err = std::get_if<ArgumentError>(&parsed)) return fail({EXIT_USAGE, err->message});
  const Command& cmd = std::get<Command>(parsed);
  switch (cmd.verb) {
    case Verb::Help:
      std::cout << (cmd.topic ? commandHelp(*cmd.topic) : usage());
      return EXIT_OK;
    case Verb::Version:
      std::cout << "tavrin-fan " << tavrin::platform::RELEASE_VERSION << "\n";
      return EXIT_OK;
    case Verb::Status:
      return runStatus(cmd);
    case Verb::Watch:
      return runWatch(cmd);
    case Verb::Set:
      return runSet(cmd);
    case Verb::Auto:
      return runAuto();
    case Verb::Doctor:
      return runDoctor(cmd.json, cmd.live);
    case Verb::Curve:
      return runCurve(cmd);
  }
  return EXIT_USAGE;
}
