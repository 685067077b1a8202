#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "control/fan_controller.h"
#include "fake_driver.h"

namespace tavrin::control::test {

// Timers that fire only when the test says so, on the queue they were made for, as the real
// ones deliver.
class ManualTimers {
 public:
  // `now`, when given, is the clock on which fireDue() keeps each timer's deadlines.
  explicit ManualTimers(platform::Clock now = {}) : now_(std::move(now)) {}

  struct Made {
    bool fromItsQueue;  // made by a body of the queue it delivers on
    std::chrono::nanoseconds first, interval;
    double at;  // the clock when it was made (0 without one)
  };

  platform::TimerFactory factory() {
    return [this](platform::SerialQueue& queue, std::chrono::nanoseconds first,
                  std::chrono::nanoseconds interval, std::function<void()> handler) {
      auto alive = std::make_shared<int>(0);
      const double at = now_ ? now_() : 0.0;
      std::lock_guard lock(m_);
      made_.push_back({queue.isCurrent(), first, interval, at});
      timers_.push_back(std::make_shared<Timer>(
          Timer{&queue, std::move(handler), alive, at + seconds(first), seconds(interval)}));
      return platform::Timer(alive);
    };
  }

  // One firing of every timer still held.
  void fire() {
    for (auto& t : held()) t->queue->sync([&] { t->handler(); });
  }

  // One firing of every timer still held whose deadline has come on the clock: deadlines that
  // passed as well merge into it, and the next one follows on its grid. A timer dropped before
  // its turn on the queue does not fire. Gives how many fired.
  std::size_t fireDue() {
    const double now = now_();
    std::vector<std::shared_ptr<Timer>> due;
    for (auto& t : held()) {
      std::lock_guard lock(m_);
      if (t->next > now) continue;
      do {
        t->next += t->every;
      } while (t->next <= now);
      due.push_back(t);
    }
    std::size_t fired = 0;
    for (auto& t : due)
      t->queue->sync([&] {
        if (t->alive.expired()) return;
        t->handler();
        ++fired;
      });
    return fired;
  }

  std::vector<Made> made() const {
    std::lock_guard lock(m_);
    return made_;
  }
  // How many timers are still held.
  std::size_t live() const { return held().size(); }

 private:
  struct Timer {
    platform::SerialQueue* queue;
    std::function<void()> handler;
    std::weak_ptr<int> alive;
    double next, every;  // on the clock, in seconds
  };
  static double seconds(std::chrono::nanoseconds d) {
    return std::chrono::duration<double>(d).count();
  }
  // Shared, so that a handler may make a timer while the others are looked at.
  std::vector<std::shared_ptr<Timer>> held() const {
    std::lock_guard lock(m_);
    std::vector<std::shared_ptr<Timer>> out;
    for (const auto& t : timers_)
      if (!t->alive.expired()) out.push_back(t);
    return out;
  }
  platform::Clock now_;
  mutable std::mutex m_;
  std::vector<Made> made_;
  std::vector<std::shared_ptr<Timer>> timers_;
};

class ManualClock {
 public:
  explicit ManualClock(double start) : now_(start) {}
  platform::Clock fn() {
    return [this] { return now_.load(); };
  }
  double now() const { return now_.load(); }
  void set(double t) { now_.store(t); }
  void advance(double s) { now_.store(now_.load() + s); }

 private:
  std::atomic<double> now_;
};

class LogLines {
 public:
  platform::Log fn() {
    return [this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

// The controller that open() made, or none on a refusal.
inline std::unique_ptr<FanController> openController(platform::IOKit io,
                                                     ControllerPlatform p = {}) {
  auto opened = FanController::open(std::move(io), std::move(p));
  auto* made = std::get_if<std::unique_ptr<FanController>>(&opened);
  return made != nullptr ? std::move(*made) : nullptr;
}

// A write as text: "F0md=1" for a one-byte key, "F0Tg=2500" for a float key.
inline std::string describe(const testing::KeyWrite& w) {
  if (w.dataSize == 4) {
    float f;
    std::memcpy(&f, w.bytes.data(), 4);
    std::string s = std::to_string(f);
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return w.key + "=" + s;
  }
  return w.key + "=" + std::to_string(w.bytes.at(0));
}

// A two-fan machine with a hand-driven clock and timer: fan 0 runs 1200 to 6000 RPM, fan 1
// 1000 to 5000; both in automatic mode; one float sensor at 50 °C.
class ControllerTest : public ::testing::Test {
 public:
  static constexpr double T0 = 1000.0;  // the boot clock when the test begins

  // Everything is public, so that tables of cases can script the machine and drive the
  // controller.
  ControllerTest() {
    drv.setByte("FNum", 2);
    drv.addFan(0, 1200, 6000, 1200);
    drv.addFan(1, 1000, 5000, 1000);
    setTemp(50.0f);
  }

  void setTemp(float c) { drv.setFloat("TCDX", c); }

  // Root unless a test says otherwise, asked anew each time; shutdown pauses are recorded, not
  // slept.
  ControllerPlatform platform() {
    return {clock.fn(), timers.factory(), logs.fn(),
            [this] {
              ++rootAsked;
              return root.load();
            },
            [this](std::chrono::milliseconds d) {
              sleeps.push_back(d);
              if (onSleep) onSleep();
            }};
  }

  // Creates and starts the controller, forgetting the calls of construction.
  void start() {
    ctl = openController(drv.iokit(), platform());
    ASSERT_NE(ctl, nullptr);
    ctl->start();
    drv.clearCalls();
  }

  void tick() { timers.fire(); }

  // Both writes of fan i's hand-back, as a tick or command makes them.
  static std::vector<std::string> handBackOf(int i) {
    const std::string f = "F" + std::to_string(i);
    return {f + "Tg=0", f + "md=0"};
  }

  // The reads with which a tick verifies the hand-back of these fans: each one's mode, once.
  static std::vector<std::string> verifyReads(const std::vector<int>& fans,
                                              const std::string& modeSuffix = "md") {
    std::vector<std::string> out;
    for (const int i : fans) {
      const std::string key = "F" + std::to_string(i) + modeSuffix;
      out.push_back(key + ":9");
      out.push_back(key + ":5");
    }
    return out;
  }

  // The writes since the last look, as text.
  std::vector<std::string> written() {
    std::vector<std::string> out;
    for (const auto& w : drv.writes()) out.push_back(describe(w));
    drv.clearCalls();
    return out;
  }

  bool controlling() { return ctl->statusJSON().find("\"controlling\":true") != std::string::npos; }

  testing::FakeDriver drv;
  ManualClock clock{T0};
  ManualTimers timers{clock.fn()};
  LogLines logs;
  std::unique_ptr<FanController> ctl;
  std::atomic<bool> root = true;
  std::atomic<int> rootAsked = 0;
  std::vector<std::chrono::milliseconds> sleeps;  // written on the controller's queue
  std::function<void()> onSleep;
};

inline const std::vector<std::string> ALL_AUTO{"F0Tg=0", "F0md=0", "F1Tg=0", "F1md=0"};
inline const std::string LAPSE_LINE = "TavrinFanHelper: heartbeat lost — reverted to Auto";
inline const std::string TEMP_LOST_LINE = "TavrinFanHelper: temperature lost — reverted to Auto";
inline const std::string FAN0_RETRYING =
    "TavrinFanHelper: fans 0 did not return to Auto — retrying";

}  // namespace tavrin::control::test
