#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace tavrin::platform {

// The acknowledgement of one "will sleep" notification: the system waits for it (macOS up to
// 30 s) before it sleeps. It acknowledges at most once: the first `acknowledge` does, and so
// does the destructor of one that was never called. `acknowledge` may be called on the same
// token from several threads at once (the end of a hand-back racing a deadline); moving or
// destroying it must not race those calls, which a token shared through a shared_ptr ensures.
class SleepAck {
 public:
  SleepAck() = default;  // acknowledges nothing
  explicit SleepAck(std::function<void()> allow);
  SleepAck(SleepAck&&) noexcept = default;
  SleepAck& operator=(SleepAck&& other) noexcept;
  SleepAck(const SleepAck&) = delete;
  SleepAck& operator=(const SleepAck&) = delete;
  ~SleepAck();

  // True for the one call that acknowledged; false for every other and on an empty token.
  bool acknowledge();

 private:
  struct State {
    std::function<void()> allow;
    std::atomic<bool> done{false};
  };
  std::unique_ptr<State> state_;
};

// What the system says about sleep. Each runs on the notifications' own thread (see
// systemPowerNotifications), one at a time, in the order the system sends them. A handler
// that blocks holds up the notifications after it: hand the work on and return. An idle
// sleep that the system asks for ("can sleep") is allowed by the backend itself, at once:
// the daemon never vetoes, and the "will sleep" that follows is what it acts on.
struct PowerHandlers {
  // The system will sleep once `ack` acknowledges (by call or by destruction).
  std::function<void(SleepAck ack)> willSleep;
  // The system has woken from sleep.
  std::function<void()> hasWoken;
};

// A registration for the system's power notifications; destroying it deregisters, and once
// the destructor has returned no handler runs any more. It waits for a handler that is running,
// so it must not be destroyed from a handler. A token still held acknowledges nothing after
// that (the registration it belonged to is gone); tokens may be answered or dropped on any
// thread.
class PowerNotifications {
 public:
  virtual ~PowerNotifications() = default;
};

// This machine's power notifications: on macOS the system power domain's, delivered on a
// dispatch queue of their own; on Linux those of the tavrin-vsmc simulator (its power socket,
// wire/vsmc_wire.h), delivered on a thread of their own. Null when the system refuses the
// registration (macOS). On Linux it is never null: without a simulator nothing is delivered
// until one starts in the network namespace, and none of this wakes the process while idle.
std::unique_ptr<PowerNotifications> systemPowerNotifications(PowerHandlers handlers);

}  // namespace tavrin::platform
