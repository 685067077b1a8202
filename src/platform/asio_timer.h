#pragma once

#include <algorithm>
#include <asio/basic_waitable_timer.hpp>
#include <asio/post.hpp>
#include <asio/wait_traits.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/serial_queue.h"
#include "platform/timer.h"

namespace tavrin::platform {

// The repeating timers of asioTimers() on any clock: std::chrono::steady_clock in the daemon,
// a clock that the test moves by hand in the timer's own tests.
template <class Clock, class WaitTraits = asio::wait_traits<Clock>>
TimerFactory asioTimersOn();

namespace timer_detail {

template <class Clock, class WaitTraits>
struct TimerState {
  TimerState(asio::io_context& io, std::chrono::nanoseconds every, std::function<void()> h)
      : timer(io),
        interval(std::max(std::chrono::duration_cast<typename Clock::duration>(every),
                          typename Clock::duration(1))),
        handler(std::move(h)) {}
  asio::basic_waitable_timer<Clock, WaitTraits> timer;
  typename Clock::duration interval;
  std::function<void()> handler;
  std::function<void()> inTurn;  // submits fire() to the queue
  typename Clock::time_point deadline;
  std::atomic<bool> stopped{false};

  // Runs on the queue's thread only, like the timer object itself. A firing submits the
  // handler to the queue, where it takes its turn with the other bodies wherever those run;
  // the timer is armed again once the handler has run.
  static void arm(const std::shared_ptr<TimerState>& s) {
    s->timer.expires_at(s->deadline);
    s->timer.async_wait([s](const asio::error_code& ec) {
      if (ec || s->stopped.load()) return;
      s->inTurn();
    });
  }

  // The body that a firing submits. A stop that came first, while it waited, wins.
  static void fire(const std::weak_ptr<TimerState>& weak) {
    const auto s = weak.lock();
    if (!s || s->stopped.load()) return;
    s->handler();
    if (s->stopped.load()) return;  // the handler dropped the timer
    // Each deadline follows from the previous one; the ones that fell due while the queue was
    // busy are covered by the run that just happened.
    const auto now = Clock::now();
    do {
      s->deadline += s->interval;
    } while (s->deadline <= now);
    arm(s);
  }
};

// Held by the caller; letting go stops the firings and lets the queue drop the timer.
template <class State>
struct TimerOwner {
  TimerOwner(asio::io_context& context, std::shared_ptr<State> st)
      : io(context), state(std::move(st)) {}
  TimerOwner(const TimerOwner&) = delete;
  TimerOwner& operator=(const TimerOwner&) = delete;
  ~TimerOwner() {
    state->stopped.store(true);
    asio::post(io, [s = std::move(state)] { s->timer.cancel(); });
  }
  asio::io_context& io;
  std::shared_ptr<State> state;
};

}  // namespace timer_detail

template <class Clock, class WaitTraits>
TimerFactory asioTimersOn() {
  using State = timer_detail::TimerState<Clock, WaitTraits>;
  return [](SerialQueue& queue, std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
            std::function<void()> handler) -> Timer {
    if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::nanoseconds(1);
    auto state = std::make_shared<State>(queue.context(), interval, std::move(handler));
    state->inTurn = queue.inTurn([weak = std::weak_ptr<State>(state)] { State::fire(weak); });
    state->deadline = Clock::now() + std::chrono::duration_cast<typename Clock::duration>(first);
    // The asio timer is touched only on the queue's thread.
    asio::post(queue.context(), [state] { State::arm(state); });
    return Timer(
        std::make_shared<timer_detail::TimerOwner<State>>(queue.context(), std::move(state)));
  };
}

}  // namespace tavrin::platform
