/*
 * Builds the timer factory on the monotonic clock, so wall-clock changes don't shift deadlines.
 */
#include "platform/timer.h"

#include "platform/asio_timer.h"

namespace tavrin::platform {

TimerFactory asioTimers() {
  return asioTimersOn<std::chrono::steady_clock>();
}

}  // namespace tavrin::platform
