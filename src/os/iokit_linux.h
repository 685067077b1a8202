#pragma once

#include <algorithm>
#include <chrono>
#include <string>

#include "os/iokit.h"

namespace tavrin::platform {

inline constexpr std::chrono::milliseconds VSMC_CALL_TIMEOUT{1000};

// The seam over a tavrin-vsmc listening on abstract stream socket `name`: one connection per
// serviceOpen; each structure call sends the 80-byte request and waits at most `callTimeout`
// for the 4-byte return value and the 80-byte answer (wire/vsmc_wire.h). systemIOKit() is
// socketIOKit(wire::DRIVER_SOCKET, VSMC_CALL_TIMEOUT).
IOKit socketIOKit(std::string name, std::chrono::milliseconds callTimeout);

// Whether a call waits busily for the simulator's answer before it sleeps. The wait pays when
// the simulator runs on a CPU of its own and answers within it; when it shares the caller's CPU
// the wait only keeps it from running. So after a wait that missed, the next calls sleep at
// once: 1, then 2, 4, ... up to 64 of them, and a wait that catches the answer ends the pause.
class AdaptiveSpin {
 public:
  static constexpr unsigned MAX_PAUSE = 64;

  bool shouldSpin() {
    if (skip_ == 0) return true;
    --skip_;
    return false;
  }
  void spun(bool caught) {
    if (caught) {
      pause_ = 0;
      return;
    }
    pause_ = pause_ == 0 ? 1 : std::min(2 * pause_, MAX_PAUSE);
    skip_ = pause_;
  }

 private:
  unsigned pause_ = 0;  // calls to sleep through after the latest miss
  unsigned skip_ = 0;   // of those, still to come
};

}  // namespace tavrin::platform
