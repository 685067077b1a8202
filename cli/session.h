#pragma once

// One client session with the daemon, for every command of tavrin-fan that talks to it:
//
// - `Daemon`: one request and its reply checked, failures as values with the exit status the
//   client ends with;
// - `SignalLoop`: SIGINT, SIGTERM and SIGHUP caught from construction on, and a step run every
//   period (or a plain wait) until one of them comes;
// - `hold`: the loop that keeps manual control: a status poll every period, then the one
//   request a caller's `HoldDecide` picks (a "/set", a "/heartbeat", a "/auto"), control taken
//   again after a sleep, optionally a daemon waited for, and every fan handed back at a signal.
//   `set --hold` holds one set; a curve decides each poll's speeds from the status it is given.
//
// The status document itself is read into `Status` (status_view.h), the one model of it.

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "reply.h"
#include "status_view.h"

namespace tavrin::cli {

// The client's exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 1;   // the command line, or a fan the machine does not have
inline constexpr int EXIT_DAEMON = 2;  // the daemon unreachable, or a reply it never sends
inline constexpr int EXIT_LOST = 3;    // a hold lost control for a reason other than sleep

// Well inside the daemon's 6 s watchdog, with room for a slow request.
inline constexpr std::chrono::seconds HEARTBEAT_EVERY{2};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{5};

struct Failure {
  int exitCode = EXIT_DAEMON;
  std::string message;       // complete, without the program name
  bool interrupted = false;  // a signal cut the request short: nothing to report
  bool noDaemon = false;     // nothing listens on the daemon's port
};

struct StatusReply {
  Status status;
  std::string body;  // the document as the daemon sent it
};

// The daemon on 127.0.0.1:`port` (tests give a stub's port). Each call is one connection.
class Daemon {
 public:
  explicit Daemon(unsigned short port = DAEMON_PORT,
                  std::chrono::milliseconds timeout = REQUEST_TIMEOUT)
      : port_(port), timeout_(timeout) {}

  // The reply to `target`, whatever its HTTP status. `interruptible`: a SIGINT, SIGTERM or
  // SIGHUP ends the wait at once (the caller catches them too, with a SignalLoop).
  std::variant<HttpReply, Failure> ask(std::string_view target, bool interruptible = false) const;

  // The status document, read and checked.
  std::variant<StatusReply, Failure> status(bool interruptible = false) const;

  // A command ("/set?...", "/auto", "/heartbeat"): nothing when the daemon carried it out.
  std::optional<Failure> command(std::string_view target) const;

 private:
  unsigned short port_;
  std::chrono::milliseconds timeout_;
};

// Catches SIGINT, SIGTERM and SIGHUP (the terminal closed) from construction on, so that a
// signal during a first request is not lost, until it is destroyed or a `run` ends on its own.
class SignalLoop {
 public:
  using Clock = std::chrono::steady_clock;

  SignalLoop();
  SignalLoop(const SignalLoop&) = delete;
  SignalLoop& operator=(const SignalLoop&) = delete;

  bool signalled() const { return signalled_; }

  // `onResize` runs at each SIGWINCH (the terminal's size changed) while the loop runs.
  void onResize(std::function<void()> onResize);

  // Calls `step` now and every `period` (each deadline from the previous one; deadlines that a
  // slow step let pass are skipped, not made up in a burst) until a signal or until `step`
  // returns an exit status, which `run` returns; nothing when a signal ended the loop.
  std::optional<int> run(Clock::duration period, const std::function<std::optional<int>()>& step);

  // Waits until `deadline` unless a signal comes first (or came before); true when one has.
  bool waitUntil(Clock::time_point deadline);

 private:
  void awaitResize();

  asio::io_context io_;
  asio::signal_set signals_;
  asio::signal_set resized_;
  asio::steady_timer timer_;
  std::function<void()> onResize_;
  bool signalled_ = false;
};

// What a hold sends after a poll.
struct HoldAction {
  enum class Kind {
    Heartbeat,  // keep control as it is (nothing is sent while the hold has no control)
    Set,        // send `target`, a "/set?..." request: take control, or change the speeds
    HandBack,   // send "/auto": the fans go back to the system, and the hold goes on
  } kind = Kind::Heartbeat;
  std::string target;

  static HoldAction heartbeat() { return {}; }
  static HoldAction set(std::string target) { return {Kind::Set, std::move(target)}; }
  static HoldAction handBack() { return {Kind::HandBack, {}}; }
};

struct HoldPoll {
  const Status& status;  // as read just now
  // The hold has control and a heartbeat keeps it. False before the first set, after a sleep
  // ended control, after the daemon came back and after a hand-back of the hold's own: only a
  // set takes control then.
  bool holding;
};

using HoldDecide = std::function<HoldAction(const HoldPoll&)>;

struct HoldOptions {
  SignalLoop::Clock::duration period = HEARTBEAT_EVERY;
  // The caller's own set took control just now: the first poll comes one period later.
  bool holdingAlready = false;
  // A daemon that does not answer (not started yet, restarting) is waited for, with one line,
  // and polled every period, and one that restarted between two polls is taken again, also
  // with one line; without it the hold ends with the failure, or with EXIT_LOST.
  bool waitForDaemon = false;
  // Each line for the user, without the program name; by default "tavrin-fan: " + line on
  // standard error.
  std::function<void(const std::string&)> say;
};

// A fan speed held until a signal: polls the status every period and sends what `decide` picks.
// When a sleep ends control it says so once, keeps asking `decide` for a set until the daemon
// is in control again, and then says how long that took. At SIGINT, SIGTERM or SIGHUP it sends
// "/auto" (unless it is waiting for the daemon) and says so. Nothing when it ended that way;
// else why it ended: control lost for another reason (EXIT_LOST), or a failed request
// (EXIT_DAEMON).
std::optional<Failure> hold(const Daemon& daemon, SignalLoop& loop, const HoldOptions& options,
                            const HoldDecide& decide);

// The hold's bookkeeping from poll to poll, apart from any I/O.
class HoldTracker {
 public:
  using Clock = SignalLoop::Clock;

  HoldTracker(bool holding, bool waitForDaemon) : waitForDaemon_(waitForDaemon) {
    if (holding) {
      state_ = State::Holding;
      everSet_ = true;
    }
  }

  struct Seen {
    std::vector<std::string> lines;  // for the user, in order
    std::optional<Failure> end;      // the hold ends with this
    bool decide = false;             // ask the caller what to send
    bool holding = false;            // ... telling it this
  };

  // A poll's status, or why there was none (also a command that failed).
  Seen observe(const std::variant<Status, Failure>& poll, Clock::time_point now);

  // The daemon carried out a set or a hand-back of the hold's.
  void sent(HoldAction::Kind kind);

  // The fans may be the hold's: a signal hands them back.
  bool owesHandBack() const { return everSet_ && state_ != State::Waiting; }

 private:
  enum class State { Taking, Holding, Asleep, Waiting, HandedBack };

  // A daemon that started between two polls, with the hold waiting for the daemon: control is
  // taken again as after a wait for it.
  bool restarted(const Status& status) const;

  State state_ = State::Taking;
  bool waitForDaemon_;
  bool everSet_ = false;
  Clock::time_point asleepSince_{};
};

// Why control was lost, for a hold that finds `now.controlling` false for a reason other than
// sleep; within 68 columns.
std::string lostText(const Status& now);

// Said once when a sleep ends a hold's control, and once when it has control again, with the
// time from the first line to the second.
inline constexpr const char* SLEEP_ENDED_CONTROL =
    "the Mac is going to sleep: the fans are back with the system; control resumes on wake";
std::string controlAgainText(std::chrono::duration<double> after);

// Said when a hold that waits for the daemon finds that the daemon started again between two
// polls (its start handed every fan back).
inline constexpr const char* DAEMON_RESTARTED =
    "the daemon restarted and handed the fans back: taking control again";

}  // namespace tavrin::cli
