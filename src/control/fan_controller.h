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
#include "control/life.h"
#include "control/manual_session.h"
#include "control/status_document.h"
#include "fan/fan_engine.h"
#include "os/iokit.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/serial_queue.h"
#include "platform/timer.h"

namespace tavrin::control {

// What the controller leans on; tests inject a hand-driven clock and timers.
struct ControllerPlatform {
  platform::Clock clock = platform::systemClock();
  platform::TimerFactory timers = platform::asioTimers();
  platform::Log log = platform::systemLog();
  // Whether the process runs as root, asked for each status document. Without root every fan
  // write fails and nothing was forced: no hand-back is retried.
  std::function<bool()> root = [] { return ::geteuid() == 0; };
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
  // Waits for a tick that is running; no tick runs afterwards.
  ~FanController();
  FanController(const FanController&) = delete;
  FanController& operator=(const FanController&) = delete;

  void set(const DesiredMap& request);
  void heartbeat();
  void auto_();
  void shutdownToAuto();
  // The system is about to sleep: what is forced or owed goes back to the firmware and is
  // read (one try each, "Ftst" locked again), and a session ends; nothing happens when nothing
  // is forced or owed.
  void willSleep();
  // The system has woken: nothing is forced again, and the next tick reads what the sleep
  // handed back.
  void hasWoken();
  // control/status_document.cpp
  std::string statusJSON(StatusVersion version = StatusVersion::V1);
  void start();  // control/control_loop.cpp: the 1-second ticks on q_, when owed

  std::int64_t fanCount() const { return engine_.count(); }

 private:
  FanController(fan::FanEngine e, ControllerPlatform p);

  // Every command's body runs through this, on q_: afterwards, as after every tick, the
  // timer runs exactly while a tick is owed.
  void command(const std::function<void()>& body);
  // Why fan `i`, just read in `mode`, is not as the daemon wants it, for the status.
  std::optional<std::string> fanError(std::int64_t i, std::int64_t mode) const;

  // The control loop and the end of control (control/control_loop.cpp), on q_ only.
  //
  // The one way out of manual control, and the start-up's hand-back: every fan not in `back`
  // (the fans that a set leaving manual control has just handed back, `failed` those whose
  // hand-back did not take) goes back to the firmware, the system takes its hold back, the
  // life moves on to `why`'s end and the log says why.
  void leaveManual(EndReason why, const std::set<std::int64_t>& back = {},
                   std::vector<std::int64_t> failed = {});
  void logNotReturned(const std::vector<std::int64_t>& fans, std::string_view outcome);
  // What the next tick has work for: control, or a hand-back or "Ftst" lock not known to have
  // taken. Asked after every command and tick, nowhere else.
  bool owesTick() const;
  // Starts the timer on a fresh grid (first tick 1 s later) when a tick has come to be owed,
  // and drops it, from inside its own handler too, when none is.
  void timeTicks();
  // The tick and its steps in the order it takes them.
  void tick();
  bool lapsed(const ManualSession& s) const;
  bool temperatureLost(ManualSession& s, float hottest);
  void applyOverride(ManualSession& s);
  void endOverride(ManualSession& s);  // hands back every fan not in `desired`
  void applyDesired(const ManualSession& s);
  void reassertHandedBack(const ManualSession& s);

  platform::SerialQueue q_{"tavrin.fanhelper"};
  ControllerPlatform platform_;
  FanAccess access_;              // owns the engine: every fan write, forcing and handing back
  const fan::FanEngine& engine_;  // access_'s, to read
  Life life_;                     // automatic or in control, the sleep window, the shutdown
  platform::Timer timer_;         // running exactly while a tick is owed
};

}  // namespace tavrin::control
