#pragma once

#include <chrono>
#include <functional>

#include "os/power.h"
#include "platform/log.h"
#include "platform/serial_queue.h"
#include "platform/timer.h"

namespace tavrin::app {

// The system waits for this before it sleeps: no later than this after its notification, the
// daemon lets it, whatever the driver does.
inline constexpr std::chrono::milliseconds SLEEP_ACK_LIMIT{2000};

// What the daemon does about sleep, kept off the notifications' own thread: that thread only
// hands each notification on and is at once free for the next, whatever the driver does.
// The hand-backs and the wakes run one at a time on a worker of their own, in the order the
// system sent them. A "will sleep" is acknowledged once its hand-back has run (thrown or not),
// or `limit` after the notification arrived, whichever comes first: one still waiting behind
// an earlier hand-back or a wake goes on when it can, after the wake at the latest.
class PowerWork {
 public:
  struct Steps {
    std::function<void()> handBack;  // before the system sleeps
    std::function<void()> woken;     // once it has woken
  };

  PowerWork(Steps steps, platform::Log log = platform::systemLog(),
            platform::TimerFactory timers = platform::asioTimers(),
            std::chrono::milliseconds limit = SLEEP_ACK_LIMIT);
  // Runs what was handed on, then joins the workers. Deregister the notifications first.
  ~PowerWork() = default;
  PowerWork(const PowerWork&) = delete;
  PowerWork& operator=(const PowerWork&) = delete;

  // On the notifications' thread; each returns at once.
  void willSleep(platform::SleepAck ack);
  void hasWoken();

 private:
  Steps steps_;
  platform::Log log_;
  platform::TimerFactory timers_;
  std::chrono::milliseconds limit_;
  // The acknowledgements' deadlines: a queue that nothing else holds, so that each fires on
  // time. Declared before the worker, which drops the deadlines it no longer needs.
  platform::SerialQueue deadlines_{"tavrin.sleep.ack"};
  platform::SerialQueue worker_{"tavrin.power"};
};

}  // namespace tavrin::app
