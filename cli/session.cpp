/*
 * Sends the daemon one request at a time, runs timed steps until a signal, and keeps manual fan
 * control going from poll to poll. Transport errors, bad replies and unreadable documents all
 * become Failure values. In hold, each tick of SignalLoop fetches a status, HoldTracker turns it
 * into lines to say, an end, or a question for the caller's decide, and the chosen command goes
 * out. The tracker then learns the result through sent on success or observe on failure. After a
 * signal, hold sends a last "/auto" if the tracker owes one.
 */
#include "session.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include "transport.h"

namespace tavrin::cli {

std::variant<HttpReply, Failure> Daemon::ask(std::string_view target, bool interruptible) const {
  auto reply = askDaemon(target, timeout_, interruptible, port_);
  if (auto* err = std::get_if<TransportError>(&reply)) {
    // The transport's refused flag becomes noDaemon, and interrupted lets a caller drop the
    // failure silently.
    return Failure{EXIT_DAEMON, err->message, err->interrupted, err->refused};
  }
  return std::get<HttpReply>(std::move(reply));
}

std::variant<StatusReply, Failure> Daemon::status(bool interruptible) const {
  // Version 2 has what the client shows beyond the fans; an older daemon answers version 1.
  auto reply = ask("/status?v=2", interruptible);
  if (auto* f = std::get_if<Failure>(&reply)) return *f;
  auto& r = std::get<HttpReply>(reply);
  // commandFailure may find nothing to report for a status other than 200, hence the fallback
  // text.
  if (r.status != 200) return Failure{EXIT_DAEMON, commandFailure(r).value_or("unexpected reply")};
  auto parsed = parseStatus(r.body);
  if (auto* err = std::get_if<std::string>(&parsed)) return Failure{EXIT_DAEMON, *err};
  return StatusReply{std::get<Status>(std::move(parsed)), std::move(r.body)};
}

std::optional<Failure> Daemon::command(std::string_view target) const {
  auto reply = ask(target);
  if (auto* f = std::get_if<Failure>(&reply)) return *f;
  if (auto why = commandFailure(std::get<HttpReply>(reply))) return Failure{EXIT_DAEMON, *why};
  return std::nullopt;
}

SignalLoop::SignalLoop() : signals_(io_, SIGINT, SIGTERM, SIGHUP), resized_(io_), timer_(io_) {
  signals_.async_wait([this](std::error_code ec, int) {
    // An error here means the wait was cancelled, as run does when step ends the loop; that must
    // not count as a signal.
    if (ec) return;
    signalled_ = true;
    // io_.run returns only when no wait is outstanding, so the timer and resize waits have to go
    // too.
    timer_.cancel();
    resized_.cancel();
  });
}

void SignalLoop::onResize(std::function<void()> onResize) {
  resized_.add(SIGWINCH);
  onResize_ = std::move(onResize);
  awaitResize();
}

void SignalLoop::awaitResize() {
  resized_.async_wait([this](std::error_code ec, int) {
    // A resize already queued when the signal arrived still gets here without an error; waiting
    // again would keep run from returning.
    if (ec || signalled_) return;
    onResize_();
    awaitResize();
  });
}

std::optional<int> SignalLoop::run(Clock::duration period,
                                   const std::function<std::optional<int>()>& step) {
  std::optional<int> stopped;
  std::function<void()> arm = [&] {
    timer_.async_wait([&](std::error_code ec) {
      // The handler may already be queued when a signal cancels the timer, so the flag is checked
      // as well as the error.
      if (ec || signalled_) return;
      if (auto code = step()) {
        stopped = code;
        signals_.cancel();
        resized_.cancel();
        return;
      }
      // Counted from the old deadline, not from the end of step, so polls do not drift. With a 2 s
      // period, a deadline at 10 s and a step that ends at 15 s, next goes 12, 14, 16 and the
      // timer fires at 16 s. The period must be positive, or the catch-up loop would not end.
      auto next = timer_.expiry() + period;
      const auto now = Clock::now();
      while (next <= now) next += period;
      timer_.expires_at(next);
      arm();
    });
  };
  // A signal that came before the loop began is delivered first.
  io_.restart();
  // poll runs only handlers that are ready and does not block.
  io_.poll();
  if (signalled_) return std::nullopt;
  timer_.expires_at(Clock::now());
  arm();
  // poll leaves the context stopped if it found no work outstanding, and run would then return at
  // once.
  io_.restart();
  io_.run();
  return stopped;
}

bool SignalLoop::waitUntil(Clock::time_point deadline) {
  if (signalled_) return true;
  // Shared with the handler because a signal can end this wait first, and the cancelled timer's
  // handler may run after this function has returned.
  auto fired = std::make_shared<bool>(false);
  timer_.expires_at(deadline);
  timer_.async_wait([fired](std::error_code) { *fired = true; });
  io_.restart();
  while (!*fired && !signalled_) io_.run_one();
  return signalled_;
}

std::string lostText(const Status& now) {
  if (!now.endedBy) return "manual control was lost: the fans are back in automatic";
  return "manual control was lost (" + endedText(*now.endedBy) + "); fans back in automatic";
}

std::string controlAgainText(std::chrono::duration<double> after) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", after.count());
  return std::string("the Mac is awake: manual control taken again in ") + seconds + " s";
}

HoldTracker::Seen HoldTracker::observe(const std::variant<Status, Failure>& poll,
                                       Clock::time_point now) {
  Seen seen;
  if (const auto* failure = std::get_if<Failure>(&poll)) {
    if (!waitForDaemon_) {
      seen.end = *failure;
      return seen;
    }
    // The line is said only on entering Waiting, so a long outage is reported once and not at each
    // poll.
    if (state_ != State::Waiting) {
      seen.lines.push_back(failure->message + "; waiting for the daemon");
      state_ = State::Waiting;
    }
    return seen;
  }
  const Status& status = std::get<Status>(poll);
  seen.decide = true;
  switch (state_) {
    case State::Waiting:
      // A daemon that starts hands every fan back: control is taken as at first.
      seen.lines.emplace_back("the daemon answers");
      state_ = State::Taking;
      break;
    case State::Taking:
    // The status is not consulted for control here: holding stays false until a set succeeds and
    // sent moves the state on.
    case State::HandedBack:
      break;
    case State::Holding:
      if (status.controlling) {
        seen.holding = true;
      } else if (status.endedBy == "sleep") {
        seen.lines.emplace_back(SLEEP_ENDED_CONTROL);
        // decide stays true with holding false, so the caller is asked for a set from this very
        // poll on.
        state_ = State::Asleep;
        asleepSince_ = now;
      } else if (restarted(status)) {
        seen.lines.emplace_back(DAEMON_RESTARTED);
        state_ = State::Taking;
      } else {
        seen.decide = false;
        seen.end = Failure{EXIT_LOST, lostText(status)};
      }
      break;
    // While endedBy is absent or still "sleep", no branch applies: the state stays, and decide is
    // asked for a set at each poll.
    case State::Asleep:
      if (status.controlling) {
        seen.lines.push_back(controlAgainText(now - asleepSince_));
        seen.holding = true;
        state_ = State::Holding;
      } else if (restarted(status)) {
        seen.lines.emplace_back(DAEMON_RESTARTED);
        state_ = State::Taking;
      } else if (status.endedBy && status.endedBy != "sleep") {
        // Another client's /auto (say) while the hold waited for the wake.
        seen.decide = false;
        seen.end = Failure{EXIT_LOST, lostText(status)};
      }
      break;
  }
  return seen;
}

bool HoldTracker::restarted(const Status& status) const {
  // "start" while the hold had control: this daemon's life began after the hold's last set.
  return waitForDaemon_ && !status.controlling && status.endedBy == "start";
}

void HoldTracker::sent(HoldAction::Kind kind) {
  switch (kind) {
    case HoldAction::Kind::Heartbeat:
      return;
    case HoldAction::Kind::Set:
      // Never cleared, so a signal after a hand-back still sends "/auto".
      everSet_ = true;
      // Asleep, a set is answered but forces nothing: the status says when it does.
      if (state_ != State::Asleep) state_ = State::Holding;
      return;
    case HoldAction::Kind::HandBack:
      state_ = State::HandedBack;
      return;
  }
}

std::optional<Failure> hold(const Daemon& daemon, SignalLoop& loop, const HoldOptions& options,
                            const HoldDecide& decide) {
  const auto say = [&](const std::string& line) {
    if (options.say) {
      options.say(line);
    } else {
      std::cerr << "tavrin-fan: " << line << '\n';
    }
  };
  HoldTracker tracker(options.holdingAlready, options.waitForDaemon);
  std::optional<Failure> ended;
  bool first = true;
  auto code = loop.run(options.period, [&]() -> std::optional<int> {
    if (first && options.holdingAlready) {  // the caller's set was the first heartbeat
      first = false;
      return std::nullopt;
    }
    first = false;
    auto now = daemon.status();
    std::variant<Status, Failure> poll = Failure{};
    if (auto* f = std::get_if<Failure>(&now)) {
      poll = std::move(*f);
    } else {
      poll = std::move(std::get<StatusReply>(now).status);
    }
    // Says what the tracker made of it; the exit status when the hold ends on it.
    auto settle = [&](HoldTracker::Seen& seen) -> std::optional<int> {
      for (const auto& line : seen.lines) say(line);
      if (!seen.end) return std::nullopt;
      // The returned code only stops the loop; hold itself returns ended, which carries the
      // message.
      ended = std::move(seen.end);
      return ended->exitCode;
    };
    auto seen = tracker.observe(poll, SignalLoop::Clock::now());
    if (auto stop = settle(seen)) return stop;
    if (!seen.decide) return std::nullopt;
    const HoldAction action = decide({std::get<Status>(poll), seen.holding});
    std::optional<Failure> failed;
    switch (action.kind) {
      case HoldAction::Kind::Heartbeat:
        // Without control there is nothing to keep alive, so the next poll asks decide again.
        if (!seen.holding) return std::nullopt;
        failed = daemon.command("/heartbeat");
        break;
      case HoldAction::Kind::Set:
        failed = daemon.command(action.target);
        break;
      case HoldAction::Kind::HandBack:
        failed = daemon.command("/auto");
        break;
    }
    if (!failed) {
      tracker.sent(action.kind);
      return std::nullopt;
    }
    // A daemon gone between the poll and the request is waited for as at a poll.
    auto afterFailure = tracker.observe(*failed, SignalLoop::Clock::now());
    return settle(afterFailure);
  });
  // A code means settle stopped the loop and filled ended; no code means a signal did, and only
  // then are the fans handed back.
  if (code) return ended;
  if (!tracker.owesHandBack()) return std::nullopt;
  if (auto f = daemon.command("/auto")) return f;
  say("fans handed back to automatic control");
  return std::nullopt;
}

}  // namespace tavrin::cli
