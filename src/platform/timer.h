#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "platform/serial_queue.h"

namespace tavrin::platform {

// A repeating timer's lifetime: it fires while this is held; dropping or resetting it stops
// the firings, also from inside its own handler (that run is its last).
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<void> running) : running_(std::move(running)) {}
  Timer(Timer&&) = default;
  Timer& operator=(Timer&&) = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() = default;

  void reset() { running_.reset(); }
  bool active() const { return running_ != nullptr; }

 private:
  std::shared_ptr<void> running_;
};

// Starts a repeating timer whose handler runs on `queue`: first at now + `first`, then every
// `interval`, each deadline computed from the previous one; firings that fall due while the
// queue is busy merge into one run. A body of `queue`, the handler included, may start one
// and drop one.
using TimerFactory =
    std::function<Timer(SerialQueue& queue, std::chrono::nanoseconds first,
                        std::chrono::nanoseconds interval, std::function<void()> handler)>;

TimerFactory asioTimers();  // the real timers, on the queue's io_context

}  // namespace tavrin::platform
