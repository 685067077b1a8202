#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/iokit.h"
#include "smc/smc.h"

namespace tavrin::fan {

// Limits that a target can be clamped to: a finite minimum of 0 or more and a finite
// maximum above 0 (an unreadable limit reads as -1).
bool usableLimits(float min, float max);

// Which of a forcing's two writes took; `made` is false when nothing was written.
struct BoostWrites {
  bool made = false;
  bool mode = false;
  bool target = false;
};

// Mode byte values as the SMC holds them.
inline constexpr std::int64_t MODE_AUTOMATIC = 0;
inline constexpr std::int64_t MODE_MANUAL = 1;
inline constexpr std::int64_t MODE_SYSTEM = 3;  // the system's thermal service holds the fan

// The firmware's curve is in charge of the fan, whether the firmware or the system's thermal
// service put it there.
constexpr bool isAutomatic(std::int64_t mode) {
  return mode == MODE_AUTOMATIC || mode == MODE_SYSTEM;
}

struct FanReading {
  std::int64_t index = 0;
  float actual = -1.0f;
  float target = -1.0f;
  float min = -1.0f;
  float max = -1.0f;
  std::int64_t mode = 255;
};

// Fan operations as SMC keys. No policy, no cache, no log: every call goes to the SMC afresh.
// Not thread-safe; the controller calls it from its serial queue only.
class FanEngine {
 public:
  static std::optional<FanEngine> open(platform::IOKit io);
  explicit FanEngine(smc::SMC smc);

  std::int64_t count() const { return count_; }
  // The mode keys' suffix, "md" or "Md": fan 0's key "F0md" answered, or did not.
  const std::string& modeSuffix() const { return modeSuffix_; }
  // The machine has the key "Ftst", with which the system's thermal service yields the fans
  // to manual control (probed once, at construction).
  bool hasFtst() const { return hasFtst_; }

  FanReading reading(std::int64_t i) const;
  float minRPM(std::int64_t i) const;
  float maxRPM(std::int64_t i) const;
  // The fan forced to `rpm` clamped to its own limits: the mode (1), then the target. Writes
  // nothing when either limit is unusable (see usableLimits): every target written lies
  // within the fan's own minimum and maximum.
  BoostWrites boostWrites(std::int64_t i, float rpm) const;
  std::int64_t mode(std::int64_t i) const;  // the mode key's first byte, 255 when unreadable
  // Ftst = 1: the system's thermal service lets manual mode writes stick (after a while).
  bool unlock() const;
  // Ftst = 0: the fans go back to the system.
  bool lock() const;
  // Ftst's first byte: 1 while the system lets manual mode writes stick; 255 when unreadable.
  std::int64_t ftst() const;
  // The fan back to automatic: its target (0), then its mode (0). True when both writes took.
  bool auto_(std::int64_t i) const;
  float maxTempC() const;  // fan/temperature.cpp; NO_SENSOR_C when no sensor is plausible

 private:
  smc::SMC smc_;
  std::int64_t count_ = 0;
  std::string modeSuffix_;  // of the mode key: "md" or "Md"
  bool hasFtst_ = false;
};

}  // namespace tavrin::fan
