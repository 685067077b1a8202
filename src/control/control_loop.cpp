#include <chrono>

#include "control/fan_controller.h"
#include "fan/temperature.h"

namespace tavrin::control {

void FanController::start() {
  using namespace std::chrono_literals;
  timer = platform_.timers(q, 1s, 1s, [weak = self_] {
    if (auto self = weak.lock()) self->tick();
  });
}

void FanController::tick() {
  if (!controlling) return;
  // Read before the heartbeat test, even when that test ends the tick.
  const float hottest = engine.maxTempC();
  const double sinceBeat = platform_.clock() - lastBeat;
  if (sinceBeat > heartbeatTimeout) {
    revertAll();
    platform_.log("TavrinFanHelper: heartbeat lost — reverted to Auto");
    return;
  }
  if (hottest >= fan::TEMP_CEILING_C) {
    for (std::int64_t i = 0; i < engine.count(); ++i) {
      const float max = engine.maxRPM(i);
      // Boosting towards an unknown maximum would write the fan's minimum: the firmware
      // cools better than that.
      if (max > 0.0f) {
        engine.boost(i, max);
      } else {
        engine.auto_(i);
      }
    }
    return;
  }
  for (const auto& [i, rpm] : desired) {
    if (i < engine.count()) engine.boost(i, rpm);
  }
  for (const std::int64_t i : autoFans) {
    if (i < engine.count() && engine.reading(i).mode != 0) engine.auto_(i);
  }
}

}  // namespace tavrin::control
