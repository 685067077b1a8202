#include "curve_run.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/number_text.h"
#include "set_report.h"

namespace tavrin::cli {

CurveRunner::CurveRunner(Curve curve, Quietness quiet, double intervalS)
    : follower_(std::move(curve), quiet), intervalS_(intervalS) {}

std::vector<CurveNote> CurveRunner::requestFailed(const std::string& why) {
  return poll(why, std::nullopt).notes;
}

CurveStep CurveRunner::poll(const std::variant<Status, std::string>& answer,
                            std::optional<bool> overriding) {
  CurveStep step;
  if (const auto* why = std::get_if<std::string>(&answer)) {
    if (state_ != State::Waiting) {
      step.notes.push_back({"waiting for the daemon (" + *why + "); retrying every " +
                                platform::shortestText(intervalS_) + " s",
                            true});
    }
    // A daemon that comes back has handed every fan back as it started.
    state_ = State::Waiting;
    follower_.restart();
    overriding_ = false;
    return step;
  }
  const Status& status = std::get<Status>(answer);
  if (state_ == State::Waiting) step.notes.push_back({"the daemon answers; the curve takes over"});
  if (state_ == State::Holding && !status.controlling) {
    const HoldVerdict verdict = judgeHold(status);
    if (verdict.kind == HoldVerdict::Kind::Lost && status.endedBy != "start") {
      step.notes.push_back({verdict.message, true});
      step.lost = true;
      return step;
    }
    step.notes.push_back({verdict.kind == HoldVerdict::Kind::TakeAgain
                              ? verdict.message
                              : std::string("the daemon restarted; taking control again")});
    follower_.restart();
  }
  if (state_ != State::Holding) state_ = State::Free;

  const bool now = overriding.value_or(false);
  if (now != overriding_) {
    step.notes.push_back({now ? "thermal override: the daemon runs every fan at its maximum"
                              : "thermal override over: the fans follow the curve again"});
    overriding_ = now;
  }

  std::vector<FanNow> fans;
  ranges_.resize(status.fans.size());
  for (std::size_t i = 0; i < status.fans.size(); ++i) {
    const FanRow& row = status.fans[i];
    if (row.min >= 0 && row.max > 0 && row.max >= row.min) {
      ranges_[i] = {static_cast<double>(row.min), static_cast<double>(row.max)};
    }
    fans.push_back({ranges_[i], static_cast<double>(std::max<std::int64_t>(row.actual, 0))});
  }
  const CurveChoice choice = follower_.follow(status.maxTempC, fans, intervalS_);
  step.tempC = status.maxTempC;
  if (choice.changed) {
    step.request = curveSetTarget(choice.speeds);
    step.change = choice.speeds;
    bool forces = false;
    for (const auto& s : choice.speeds) forces = forces || s.has_value();
    state_ = forces ? State::Holding : State::Free;
  } else if (state_ == State::Holding) {
    step.request = "/heartbeat";
  }
  return step;
}

std::optional<bool> statusOverriding(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("overriding");
  if (it == doc.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

}  // namespace tavrin::cli
