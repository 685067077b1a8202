#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "fan/fan_engine.h"
#include "platform/clock.h"
#include "platform/iokit.h"
#include "platform/log.h"
#include "platform/serial_queue.h"
#include "platform/timer.h"

namespace tavrin::control {

using DesiredMap = std::map<std::int64_t, float>;

// What the controller leans on; tests inject a hand-driven clock and timers.
struct ControllerPlatform {
  platform::Clock clock = platform::systemClock();
  platform::TimerFactory timers = platform::asioTimers();
  platform::Log log = platform::systemLog();
  // Without root every fan write fails and nothing was forced: no hand-back is retried.
  bool root = ::geteuid() == 0;
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// The fan policy. Every command, tick and status body runs on `q_`; none may be called from it.
class FanController {
 public:
  // Why there is no controller: no SMC connection or no fan, or the fans' keys gave no
  // definite answer (nothing was written then either).
  enum class Refusal { NoFans, KeysUnread };

  // Returns every fan to automatic; reading the fans' keys waits with the platform's clock
  // and sleep (fan::KeyRetry).
  static std::variant<std::shared_ptr<FanController>, Refusal> open(platform::IOKit io,
                                                                    ControllerPlatform p = {});
  // As `open`, absent on a refusal.
  static std::shared_ptr<FanController> create(platform::IOKit io, ControllerPlatform p = {});

  void set(const DesiredMap& request);
  void heartbeat();
  void auto_();
  void shutdownToAuto();
  std::string statusJSON();  // control/status_document.cpp
  void start();              // control/control_loop.cpp: the 1-second timer on q_

  std::int64_t fanCount() const { return fanCount_; }

 private:
  FanController(fan::FanEngine e, ControllerPlatform p);
  void tick();  // control/control_loop.cpp; on q_ only

  // Every hand-back goes through these: a fan whose hand-back did not take is kept in
  // `pendingAuto_` and handed back again on each tick until it takes.
  bool handBack(std::int64_t i);
  std::vector<std::int64_t> handBackAll();
  void retryPending();
  void logNotReturned(const std::vector<std::int64_t>& fans, std::string_view outcome);
  // Manual control ends: every fan goes back to the firmware.
  std::vector<std::int64_t> revertAll();  // the fans that did not go back

  // For the machines whose system holds the fans (those with "Ftst"): a fan whose mode write
  // fails, or whose mode does not read back manual a tick later, makes the controller ask the
  // system to yield, once per control session; every return of all fans to automatic gives
  // them back to it.
  fan::BoostWrites force(std::int64_t i, float rpm);
  void unlockOnce();
  void unlockUnlessTaken();
  void lockFans();

  platform::SerialQueue q_{"tavrin.fanhelper"};
  fan::FanEngine engine_;
  bool controlling_ = false;
  DesiredMap desired_;
  std::set<std::int64_t> autoFans_;
  double lastBeat_ = 0.0;  // on the boot clock; its zero until the first set
  const double heartbeatTimeout_ = 6.0;
  platform::TimerHandle timer_;
  bool shutDown_ = false;               // after shutdownToAuto, commands change nothing
  std::set<std::int64_t> pendingAuto_;  // fans whose hand-back has not taken yet
  bool sensorSeen_ = false;  // a plausible sensor was read since this control session began
  bool overriding_ = false;  // the thermal override was in force at the last tick
  bool unlocked_ = false;    // Ftst was written 1 in this control session
  ControllerPlatform platform_;
  std::weak_ptr<FanController> self_;  // the timer handler's non-owning reference
  std::int64_t fanCount_ = 0;
};

}  // namespace tavrin::control
