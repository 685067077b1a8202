#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/error.hpp>
#include <asio/wait_traits.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace tavrin::server {

// The listener's deadlines are told in the steady clock's time points, whatever clock runs them.
using TimePoint = std::chrono::steady_clock::time_point;

// A one-shot wake-up on an executor. Not thread-safe: its owner serialises the calls.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Calls `ring` on the executor once `at` has come; a later `set` or `cancel` replaces it
  // (a ring already on its way may still run).
  virtual void set(TimePoint at, std::function<void()> ring) = 0;
  virtual void cancel() = 0;
};

// The time and the alarms the listener runs on: the steady clock in the daemon, a clock that
// the test moves in the listener's own tests.
struct ListenerClock {
  std::function<TimePoint()> now;
  std::function<std::unique_ptr<Alarm>(const asio::any_io_executor&)> alarm;
};

template <class Clock, class WaitTraits = asio::wait_traits<Clock>>
ListenerClock listenerClockOn() {
  using Timer = asio::basic_waitable_timer<Clock, WaitTraits>;
  class AsioAlarm final : public Alarm {
   public:
    explicit AsioAlarm(const asio::any_io_executor& ex) : timer_(ex) {}
    void set(TimePoint at, std::function<void()> ring) override {
      timer_.expires_at(typename Clock::time_point(
          std::chrono::duration_cast<typename Clock::duration>(at.time_since_epoch())));
      timer_.async_wait([ring = std::move(ring)](std::error_code ec) {
        if (ec != asio::error::operation_aborted) ring();
      });
    }
    void cancel() override { timer_.cancel(); }

   private:
    Timer timer_;
  };
  return {
      [] {
        return TimePoint(
            std::chrono::duration_cast<TimePoint::duration>(Clock::now().time_since_epoch()));
      },
      [](const asio::any_io_executor& ex) -> std::unique_ptr<Alarm> {
        return std::make_unique<AsioAlarm>(ex);
      },
  };
}

inline ListenerClock steadyListenerClock() {
  return listenerClockOn<std::chrono::steady_clock>();
}

}  // namespace tavrin::server
