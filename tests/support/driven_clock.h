#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavrin::testing {

// A clock that moves only when a test (or a handler the test runs) moves it.
struct DrivenClock {
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<DrivenClock>;
  [[maybe_unused]] static constexpr bool is_steady = true;

  static time_point now() noexcept { return time_point(duration(nanos.load())); }
  static void advance(duration d) { nanos += d.count(); }
  static void advanceTo(time_point t) { nanos = t.time_since_epoch().count(); }

  static inline std::atomic<rep> nanos{0};
};

// A reactor cannot hand a wait on the driven clock to the kernel: it looks at the clock again
// at least every millisecond instead.
struct LookEveryMillisecond {
  static DrivenClock::duration to_wait_duration(const DrivenClock::duration& d) {
    return std::clamp<DrivenClock::duration>(d, DrivenClock::duration::zero(),
                                             std::chrono::milliseconds(1));
  }
  static DrivenClock::duration to_wait_duration(const DrivenClock::time_point& t) {
    return to_wait_duration(t - DrivenClock::now());
  }
};

}  // namespace tavrin::testing
