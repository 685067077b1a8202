#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/iokit.h"
#include "platform/clock.h"
#include "smc/smc.h"

namespace tavrin::fan {

// Limits that a target can be clamped to: a finite minimum of 0 or more and a finite
// maximum above 0 (an unreadable limit reads as -1).
bool usableLimits(float min, float max);

// How a forcing's two writes ended; `made` is false when nothing was written. A write that
// did not take keeps the driver's return code or the SMC's result byte.
struct BoostWrites {
  bool made = false;
  smc::Outcome mode{smc::Outcome::Failed};
  smc::Outcome target{smc::Outcome::Failed};
};

// How a hand-back's two writes ended, target first.
struct AutoWrites {
  smc::Outcome target;
  smc::Outcome mode;

  bool ok() const { return target.ok() && mode.ok(); }
  explicit operator bool() const { return ok(); }
};

// How the construction waits between tries of its reads; tests drive both.
struct KeyRetry {
  static constexpr std::chrono::milliseconds PAUSE{100};
  static constexpr std::chrono::seconds BUDGET{5};

  platform::Clock clock = platform::systemClock();
  std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };
};

// Why no engine came to be.
enum class OpenFailure {
  NoDriver,    // no connection to the SMC
  KeysUnread,  // the fans' keys gave no definite answer within the retry budget
};

class OpenedEngine;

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
// Reads are const, writes are not. Not thread-safe; the controller calls it from its serial
// queue only.
class FanEngine {
 public:
  // The fan count, the mode key's form and "Ftst" are decided from definite answers only (the
  // key is there, or the SMC says it does not exist); a read that failed is tried again,
  // KeyRetry::PAUSE apart, for up to KeyRetry::BUDGET. A definite count of 0 needs no more.
  static OpenedEngine open(platform::IOKit io, const KeyRetry& retry = {});

  std::int64_t count() const { return count_; }
  // The mode keys' suffix, "md" or "Md": fan 0's key "F0md" answered, or did not.
  const std::string& modeSuffix() const { return modeSuffix_; }
  // Fan i's keys by name, as the engine writes them: "F0md" (or "F0Md"), "F0Tg".
  std::string modeKey(std::int64_t i) const;
  static std::string targetKey(std::int64_t i);
  // The machine has the key "Ftst", with which the system's thermal service yields the fans
  // to manual control (probed once, at construction).
  bool hasFtst() const { return hasFtst_; }

  FanReading reading(std::int64_t i) const;
  float minRPM(std::int64_t i) const;
  float maxRPM(std::int64_t i) const;
  // The fan forced to `rpm` clamped to its own limits: the mode (1), then the target. Writes
  // nothing when either limit is unusable (see usableLimits): every target written lies
  // within the fan's own minimum and maximum.
  BoostWrites boostWrites(std::int64_t i, float rpm);
  std::int64_t mode(std::int64_t i) const;  // the mode key's first byte, 255 when unreadable
  // Ftst = 1: the system's thermal service lets manual mode writes stick (after a while).
  smc::Outcome unlock();
  // Ftst = 0: the fans go back to the system.
  smc::Outcome lock();
  // Ftst's first byte: 1 while the system lets manual mode writes stick; 255 when unreadable.
  std::int64_t ftst() const;
  // The fan back to automatic: its target (0), then its mode (0).
  AutoWrites auto_(std::int64_t i);
  // The target alone, unclamped, for a fan whose mode does not read automatic: the mode is
  // left as it is.
  smc::Outcome target(std::int64_t i, float rpm);
  float maxTempC() const;  // fan/temperature.cpp; NO_SENSOR_C when no sensor is plausible

 private:
  FanEngine(smc::SMC smc, std::int64_t count, std::string modeSuffix, bool hasFtst);

  smc::SMC smc_;
  std::int64_t count_ = 0;
  std::string modeSuffix_;  // of the mode key: "md" or "Md"
  bool hasFtst_ = false;
};

// An engine, or why there is none.
class OpenedEngine {
 public:
  OpenedEngine(FanEngine e) : engine_(std::move(e)) {}
  OpenedEngine(OpenFailure f) : failure_(f) {}

  explicit operator bool() const { return engine_.has_value(); }
  FanEngine& operator*() { return *engine_; }
  FanEngine* operator->() { return &*engine_; }
  OpenFailure failure() const { return failure_; }  // when there is no engine

 private:
  std::optional<FanEngine> engine_;
  OpenFailure failure_ = OpenFailure::NoDriver;
};

}  // namespace tavrin::fan
