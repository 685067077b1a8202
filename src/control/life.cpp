#include "control/life.h"

#include <utility>

namespace tavrin::control {

const ManualSession* Life::session() const {
  const auto* manual = std::get_if<Manual>(&phase_);
  return manual != nullptr ? &manual->session : nullptr;
}

ManualSession* Life::session() {
  auto* manual = std::get_if<Manual>(&phase_);
  return manual != nullptr ? &manual->session : nullptr;
}

std::optional<EndReason> Life::endedBy() const {
  if (const auto* a = std::get_if<Automatic>(&phase_)) return a->endedBy;
  if (const auto* s = std::get_if<ShutDown>(&phase_)) return s->endedBy;
  return std::nullopt;
}

bool Life::asleep(double now) const {
  return sleep_ && Seconds(now - sleep_->since) < SLEEP_WAKE_LIMIT;
}

void Life::end(EndReason why) {
  if (why == EndReason::Shutdown)
    phase_ = ShutDown{endedBy()};  // the status names the ends a client can meet
  else
    phase_ = Automatic{why};
}

bool Life::woken() {
  const bool handedBack = sleep_ && sleep_->handedBack;
  sleep_.reset();
  return handedBack;
}

bool Life::refuseAsleep() {
  // The client is told why it is not in control, as after a sleep that ended its session.
  if (std::holds_alternative<Automatic>(phase_)) phase_ = Automatic{EndReason::Sleep};
  return sleep_ && !std::exchange(sleep_->refusalSaid, true);
}

}  // namespace tavrin::control
