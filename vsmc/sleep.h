#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "machine.h"
#include "wire/vsmc_wire.h"

namespace tavrin::vsmc {

using ClientId = std::uint64_t;

// A message for one power client.
struct PowerOut {
  ClientId client;
  platform::wire::PowerMessage message;
};

enum class PowerState : std::uint8_t { Awake, Waiting, Asleep };

// The simulated system's sleep, as macOS plays it to its power clients: "will sleep" to each,
// a wait for every acknowledgement (at most 30 s, then it sleeps anyway), the time asleep, then
// "has woken" to each. Times are seconds on the caller's clock; nothing here reads a clock.
class SystemSleep {
 public:
  static constexpr double ACK_TIMEOUT_S = 30.0;
  static constexpr double MAX_SLEEP_S = 86400.0;

  explicit SystemSleep(Machine& machine) : machine_(machine) {}

  void connected(ClientId client);
  void disconnected(ClientId client, double now);
  // Starts a sleep of `seconds` at `now`; an idle sleep first asks each client with "can
  // sleep" (the simulator models no veto and does not wait for its answers). False, and
  // nothing happens, unless awake and 0 < seconds <= MAX_SLEEP_S.
  bool sleep(double seconds, bool idle, double now);
  void received(ClientId client, platform::wire::PowerMessage message, double now);
  // Moves on to `now`: asleep once the wait has run out, awake once the sleep is over.
  void advance(double now);
  // When `advance` has something to do next; absent while awake.
  std::optional<double> nextDue() const;
  // The messages to send, in order, since the last call.
  std::vector<PowerOut> takeOutbox();

  PowerState state() const { return state_; }
  std::size_t clients() const { return clients_.size(); }
  // Milliseconds from the latest "will sleep" to the latest acknowledgement of it; absent
  // before one has come.
  std::optional<double> lastAckMs() const { return lastAckMs_; }

 private:
  void tellAll(platform::wire::PowerKind kind, std::uint32_t id);
  void fallAsleep(double now);

  Machine& machine_;
  std::set<ClientId> clients_;
  std::set<ClientId> awaited_;  // of the current "will sleep", not yet acknowledged
  PowerState state_ = PowerState::Awake;
  std::uint32_t nextId_ = 1;
  std::uint32_t willSleepId_ = 0;
  double seconds_ = 0.0;  // asleep for this long
  double since_ = 0.0;    // when the wait began, or the sleep
  std::optional<double> lastAckMs_;
  std::vector<PowerOut> outbox_;
};

}  // namespace tavrin::vsmc
