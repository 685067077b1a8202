#pragma once

#include <functional>

namespace tavrin::platform {

// Seconds on a clock that never goes backward and keeps counting while the machine sleeps
// (CLOCK_BOOTTIME on Linux, CLOCK_MONOTONIC on macOS). Its zero is the clock's own origin.
using Clock = std::function<double()>;

double bootClockSeconds();
inline Clock systemClock() {
  return &bootClockSeconds;
}

}  // namespace tavrin::platform
