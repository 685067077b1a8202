#pragma once

#include <chrono>
#include <functional>

#include "platform/lifetime.h"
#include "platform/serial_queue.h"

namespace tavrin::platform {

// A repeating timer's lifetime: it fires while this is held.
using Timer = Lifetime;

// Starts a repeating timer whose handler runs on `queue`: first at now + `first`, then every
// `interval`, each deadline computed from the previous one; firings that fall due while the
// queue is busy merge into one run. A body of `queue`, the handler included, may start one
// and drop one.
using TimerFactory =
    std::function<Timer(SerialQueue& queue, std::chrono::nanoseconds first,
                        std::chrono::nanoseconds interval, std::function<void()> handler)>;

TimerFactory asioTimers();  // the real timers, on the queue's io_context

}  // namespace tavrin::platform
