#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "curve.h"
#include "status_view.h"

namespace tavrin::cli {

// One line for the user, without the program name; `error` lines are printed even with
// --quiet.
struct CurveNote {
  std::string text;
  bool error = false;
};

// What the curve does after one poll of the status: the request to send, if any (a "/set"
// with every fan's speed, or a "/heartbeat"), the change to print, and the notes; `lost` ends
// the curve with exit 3.
struct CurveStep {
  std::optional<std::string> request;
  std::optional<std::vector<std::optional<double>>> change;
  double tempC = 0;
  std::vector<CurveNote> notes;
  bool lost = false;
};

// The curve's side of the session with the daemon, as a function of the polls: it waits for a
// daemon that does not answer (saying so once), takes control when the curve asks a fan to be
// forced and leaves the fans to the firmware where it asks for automatic, takes control again
// after a sleep or a daemon restart, and gives up when another client ended its control.
class CurveRunner {
 public:
  CurveRunner(Curve curve, Quietness quiet, double intervalS);

  // A status, or why none came; `overriding` from a status that says it (absent: it does not).
  CurveStep poll(const std::variant<Status, std::string>& status, std::optional<bool> overriding);

  // The request of the last step failed: the daemon is gone until a status comes again.
  std::vector<CurveNote> requestFailed(const std::string& why);

  // Control is held (a forcing "/set" went through and has not ended): a hand-back is due.
  bool holding() const { return state_ == State::Holding; }

 private:
  enum class State { Starting, Waiting, Free, Holding };
  CurveFollower follower_;
  double intervalS_;
  State state_ = State::Starting;
  bool overriding_ = false;
  std::vector<FanRange> ranges_;  // the last readable limits of each fan
};

// "overriding" from a status document that has it (version 2); absent otherwise.
std::optional<bool> statusOverriding(std::string_view body);

}  // namespace tavrin::cli
