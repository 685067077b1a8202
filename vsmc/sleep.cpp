/*
 * Moves one sleep at a time from Awake through Waiting to Asleep and back, driven by the times
 * callers pass in. Messages only gather in an outbox until the caller takes them. The machine
 * hears of the sleep when it begins and ends, not during the wait.
 */
#include "sleep.h"

#include <cmath>
#include <utility>

namespace tavrin::vsmc {

using platform::wire::PowerKind;
using platform::wire::PowerMessage;

void SystemSleep::connected(ClientId client) {
  clients_.insert(client);
}

void SystemSleep::disconnected(ClientId client, double now) {
  clients_.erase(client);
  // A client that is gone acknowledges nothing: the wait goes on for the others only.
  if (awaited_.erase(client) > 0 && awaited_.empty() && state_ == PowerState::Waiting)
    fallAsleep(now);
}

bool SystemSleep::sleep(double seconds, bool idle, double now) {
  if (state_ != PowerState::Awake || !std::isfinite(seconds) || !(seconds > 0.0) ||
      seconds > MAX_SLEEP_S)
    return false;
  seconds_ = seconds;
  lastAckMs_.reset();
  // This message takes its own id, so an Allow echoing it does not match willSleepId_ and is
  // ignored.
  if (idle) tellAll(PowerKind::CanSleep, nextId_++);
  willSleepId_ = nextId_++;
  tellAll(PowerKind::WillSleep, willSleepId_);
  // A client connecting during the wait is not waited for, but is still told of the wake.
  awaited_ = clients_;
  state_ = PowerState::Waiting;
  since_ = now;
  if (awaited_.empty()) fallAsleep(now);
  return true;
}

void SystemSleep::received(ClientId client, PowerMessage message, double now) {
  if (message.kind != PowerKind::Allow || message.id != willSleepId_ || willSleepId_ == 0) return;
  if (state_ == PowerState::Waiting && awaited_.erase(client) > 0) {
    lastAckMs_ = (now - since_) * 1000.0;
    if (awaited_.empty()) fallAsleep(now);
  }
}

void SystemSleep::advance(double now) {
  if (state_ == PowerState::Waiting && now >= since_ + ACK_TIMEOUT_S) {
    // Counts from the deadline, not a late `now`: with since_ 0 and seconds_ 5, advance(40) falls
    // asleep as of 30 and wakes in the same call, 35 being past.
    fallAsleep(since_ + ACK_TIMEOUT_S);
  }
  if (state_ == PowerState::Asleep && now >= since_ + seconds_) {
    state_ = PowerState::Awake;
    machine_.setAsleep(false);
    tellAll(PowerKind::HasWoken, nextId_++);
  }
}

std::optional<double> SystemSleep::nextDue() const {
  switch (state_) {
    case PowerState::Waiting:
      return since_ + ACK_TIMEOUT_S;
    case PowerState::Asleep:
      return since_ + seconds_;
    case PowerState::Awake:
      break;
  }
  return std::nullopt;
}

std::vector<PowerOut> SystemSleep::takeOutbox() {
  return std::exchange(outbox_, {});
}

void SystemSleep::tellAll(PowerKind kind, std::uint32_t id) {
  for (ClientId c : clients_) outbox_.push_back({c, {kind, id}});
}

void SystemSleep::fallAsleep(double now) {
  // After a timeout the silent clients are still listed here.
  awaited_.clear();
  state_ = PowerState::Asleep;
  since_ = now;
  machine_.setAsleep(true);
}

}  // namespace tavrin::vsmc
