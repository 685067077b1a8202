#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "platform/serial_queue.h"

namespace tavrin::platform {

// Starts a repeating timer whose handler runs on `queue`: first at now + `first`, then every
// `interval`, each deadline computed from the previous one; firings that fall due while the
// queue is busy merge into one run. The timer fires for as long as the returned handle is held.
using TimerHandle = std::shared_ptr<void>;
using TimerFactory =
    std::function<TimerHandle(SerialQueue& queue, std::chrono::nanoseconds first,
                              std::chrono::nanoseconds interval, std::function<void()> handler)>;

TimerFactory asioTimers();  // the real timers, on the queue's io_context

}  // namespace tavrin::platform
