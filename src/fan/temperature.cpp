#include "fan/temperature.h"

#include "fan/fan_engine.h"
#include "smc/encodings.h"

namespace tavrin::fan {
namespace {

// Readings outside this window come from absent or broken sensors.
bool plausible(float t) {
  return t > 0.0f && t < 150.0f;
}

}  // namespace

float FanEngine::maxTempC() const {
  float hottest = NO_SENSOR_C;
  auto take = [&](float t) {
    if (plausible(t) && hottest <= t) hottest = t;
  };
  for (std::string_view k : FLT_TEMPS) {
    auto r = smc_.read(k);
    if (!r || r.size != 4 || r.bytes.size() < 4) continue;
    take(smc::toFloat(r.bytes));
  }
  // Only the size tells a fixed-point sensor from a float one that happens to be readable.
  for (std::string_view k : IOFT_TEMPS) {
    auto r = smc_.read(k);
    if (!r || r.size != 8 || r.bytes.size() < 4) continue;
    take(smc::ioft(r.bytes));
  }
  return hottest;
}

}  // namespace tavrin::fan
