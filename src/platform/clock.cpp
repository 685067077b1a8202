#include "platform/clock.h"

#include <time.h>

namespace tavrin::platform {

double bootClockSeconds() {
#if defined(__APPLE__)
  // On macOS CLOCK_MONOTONIC keeps counting during sleep.
  constexpr clockid_t id = CLOCK_MONOTONIC;
#else
  constexpr clockid_t id = CLOCK_BOOTTIME;
#endif
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace tavrin::platform
