/*
 * Gives one sleep notification at most one answer: an explicit call, move assignment and
 * destruction all go through acknowledge().
 */
#include "os/power.h"

#include <utility>

namespace tavrin::platform {

SleepAck::SleepAck(std::function<void()> allow) : state_(std::make_unique<State>()) {
  state_->allow = std::move(allow);
}

SleepAck& SleepAck::operator=(SleepAck&& other) noexcept {
  if (this != &other) {
    acknowledge();  // the one this token held is not dropped unanswered
    state_ = std::move(other.state_);
  }
  return *this;
}

SleepAck::~SleepAck() {
  acknowledge();
}

bool SleepAck::acknowledge() {
  // A moved-from token has a null state_; among racing callers, only the one whose exchange
  // returns false goes on.
  if (!state_ || state_->done.exchange(true)) return false;
  if (state_->allow) state_->allow();
  return true;
}

}  // namespace tavrin::platform
