#include "platform/timer.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>

namespace tavrin::platform {

namespace {

using std::chrono::steady_clock;

struct TimerState {
  TimerState(asio::io_context& io, std::chrono::nanoseconds every, std::function<void()> h)
      : timer(io), interval(every), handler(std::move(h)) {}
  asio::steady_timer timer;
  std::chrono::nanoseconds interval;
  std::function<void()> handler;
  std::function<void()> inTurn;  // submits fire() to the queue
  steady_clock::time_point deadline;
  std::atomic<bool> stopped{false};
};

// Runs on the queue's thread only, like the timer object itself. A firing submits the handler
// to the queue, where it takes its turn with the other bodies wherever those run; the timer is
// armed again once the handler has run.
void arm(const std::shared_ptr<TimerState>& s) {
  s->timer.expires_at(s->deadline);
  s->timer.async_wait([s](const asio::error_code& ec) {
    if (ec || s->stopped.load()) return;
    s->inTurn();
  });
}

// The body that a firing submits. A stop that came first, while it waited, wins.
void fire(const std::weak_ptr<TimerState>& weak) {
  const auto s = weak.lock();
  if (!s || s->stopped.load()) return;
  s->handler();
  if (s->stopped.load()) return;  // the handler dropped the timer
  // Each deadline follows from the previous one; the ones that fell due while the queue was
  // busy are covered by the run that just happened.
  const auto now = steady_clock::now();
  do {
    s->deadline += s->interval;
  } while (s->deadline <= now);
  arm(s);
}

// Held by the caller; letting go stops the firings and lets the queue drop the timer.
struct TimerOwner {
  TimerOwner(asio::io_context& context, std::shared_ptr<TimerState> st)
      : io(context), state(std::move(st)) {}
  TimerOwner(const TimerOwner&) = delete;
  TimerOwner& operator=(const TimerOwner&) = delete;
  ~TimerOwner() {
    state->stopped.store(true);
    asio::post(io, [s = std::move(state)] { s->timer.cancel(); });
  }
  asio::io_context& io;
  std::shared_ptr<TimerState> state;
};

}  // namespace

TimerFactory asioTimers() {
  return [](SerialQueue& queue, std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
            std::function<void()> handler) -> TimerHandle {
    if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::nanoseconds(1);
    auto state = std::make_shared<TimerState>(queue.context(), interval, std::move(handler));
    state->inTurn = queue.inTurn([weak = std::weak_ptr<TimerState>(state)] { fire(weak); });
    state->deadline = steady_clock::now() + first;
    // The asio timer is touched only on the queue's thread.
    asio::post(queue.context(), [state] { arm(state); });
    return std::make_shared<TimerOwner>(queue.context(), std::move(state));
  };
}

}  // namespace tavrin::platform
