#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/iokit.h"
#include "smc/smc.h"

namespace tavrin::fan {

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
  const std::string& modeTmpl() const { return modeTmpl_; }

  FanReading reading(std::int64_t i) const;
  float minRPM(std::int64_t i) const;
  float maxRPM(std::int64_t i) const;
  bool boost(std::int64_t i, float rpm) const;
  void auto_(std::int64_t i) const;
  void autoAll() const;
  float maxTempC() const;  // fan/temperature.cpp

 private:
  smc::SMC smc_;
  std::int64_t count_ = 0;
  std::string modeTmpl_;
};

}  // namespace tavrin::fan
