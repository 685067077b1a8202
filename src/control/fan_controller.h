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

#include "control/fan_access.h"
#include "control/manual_session.h"
#include "fan/fan_engine.h"
#include "platform/clock.h"
#include "platform/iokit.h"
#include "platform/log.h"
#include "platform/serial_queue.h"
#include "platform/timer.h"

namespace tavrin::control {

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
// One owner (the process entry); the server and the signal handlers borrow it.
class FanController {
 public:
  // Why there is no controller: no SMC connection or no fan, or the fans' keys gave no
  // definite answer (nothing was written then either).
  enum class Refusal { NoDriver, NoFans, KeysUnread };

  // Returns every fan to automatic; reading the fans' keys waits with the platform's clock
  // and sleep (fan::KeyRetry).
  static std::variant<std::unique_ptr<FanController>, Refusal> open(platform::IOKit io,
                                                                    ControllerPlatform p = {});
  // As `open`, absent on a refusal.
  static std::unique_ptr<FanController> create(platform::IOKit io, ControllerPlatform p = {});
  // Waits for a tick that is running; no tick runs afterwards.
  ~FanController();
  FanController(const FanController&) = delete;
  FanController& operator=(const FanController&) = delete;

  void set(const DesiredMap& request);
  void heartbeat();
  void auto_();
  void shutdownToAuto();
  // The system is about to sleep: what is forced or owed goes back to the firmware (one try
  // each, "Ftst" locked again) and control ends, or nothing happens when nothing is forced.
  void willSleep();
  // The system has woken: nothing is forced again, and the next tick verifies what the sleep
  // handed back.
  void hasWoken();
  std::string statusJSON();  // control/status_document.cpp
  void start();              // control/control_loop.cpp: the 1-second ticks on q_, when owed

  std::int64_t fanCount() const { return engine_.count(); }

 private:
  FanController(fan::FanEngine e, ControllerPlatform p);

  // The one way out of manual control, and the start-up's hand-back: every fan not in `back`
  // (the fans that a set leaving manual control has just handed back, `failed` those whose
  // hand-back did not take) goes back to the firmware, the system takes its hold back, the
  // session ends and the log says why.
  void leaveManual(EndReason why, const std::set<std::int64_t>& back = {},
                   std::vector<std::int64_t> failed = {});

  // Every hand-back goes through these and is owed until the fan reads automatic: the next
  // tick reads the mode of a fan whose writes took, once, and hands back again a fan whose
  // writes did not take or whose mode does not read automatic.
  struct Owed {
    enum Kind { Retry, Verify } kind;
    std::uint64_t since;  // the tick count when it was handed back: later ticks settle it
  };
  bool handBack(std::int64_t i);
  void settleHandBacks();
  void logNotReturned(const std::vector<std::int64_t>& fans, std::string_view outcome);

  // Every command's body runs through this, on q_: afterwards, as after every tick, the
  // timer runs exactly while a tick is owed.
  void command(const std::function<void()>& body);
  // What the next tick has work for: control, or a hand-back or "Ftst" lock not known to have
  // taken. Asked after every command and tick, nowhere else.
  bool owesTick() const;
  // Starts the timer on a fresh grid (first tick 1 s later) when a tick has come to be owed,
  // and drops it, from inside its own handler too, when none is.
  void timeTicks();

  // The tick (control/control_loop.cpp), on q_ only, and its steps in the order it takes them.
  void tick();
  bool lapsed() const;
  bool temperatureLost(float hottest);
  void applyOverride(float hottest);
  void endOverride(float hottest);  // hands back every fan not in `desired`
  void applyDesired();
  void reassertHandedBack();

  // Between "will sleep" and "has woken", or SLEEP_WAKE_LIMIT_S after the first should the
  // wake go unsaid.
  bool goingToSleep() const;

  platform::SerialQueue q_{"tavrin.fanhelper"};
  fan::FanEngine engine_;
  ControllerPlatform platform_;
  FanAccess access_;
  std::optional<ManualSession> session_;      // present exactly while in control
  std::map<std::int64_t, Owed> pendingAuto_;  // fans whose hand-back is not known to have taken
  std::uint64_t ticks_ = 0;
  std::optional<EndReason> endedBy_;  // why the last session ended; none while in control
  bool shutDown_ = false;             // after shutdownToAuto, commands change nothing
  // When the system said it will sleep, until it says it has woken: a set then would force
  // fans that nothing watches while the system sleeps.
  std::optional<double> sleepSaid_;
  bool refusedAsleep_ = false;  // a set was refused in this sleep and the log said so
  bool started_ = false;        // start() has run: ticks may be timed
  platform::Timer timer_;       // running exactly while a tick is owed
};

}  // namespace tavrin::control
