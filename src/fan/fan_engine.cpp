#include "fan/fan_engine.h"

#include <array>
#include <string_view>
#include <utility>

#include "smc/encodings.h"

namespace tavrin::fan {
namespace {

constexpr std::string_view ACTUAL = "F%dAc";
constexpr std::string_view TARGET = "F%dTg";
constexpr std::string_view MINIMUM = "F%dMn";
constexpr std::string_view MAXIMUM = "F%dMx";
constexpr std::string_view MODE_LOWER = "F%dmd";
constexpr std::string_view MODE_UPPER = "F%dMd";

constexpr std::array<std::uint8_t, 1> MODE_FORCED{1};
constexpr std::array<std::uint8_t, 1> MODE_AUTO{0};
constexpr std::array<std::uint8_t, 4> TARGET_ZERO{0, 0, 0, 0};

// As printf("%d") would write it: plain decimal, no padding.
std::string key(std::string_view tmpl, std::int64_t i) {
  std::string name(tmpl);
  if (auto at = name.find("%d"); at != std::string::npos) name.replace(at, 2, std::to_string(i));
  return name;
}

float speed(const smc::SMC& smc, std::string_view tmpl, std::int64_t i) {
  auto r = smc.read(key(tmpl, i));
  if (!r) return -1.0f;
  return smc::toFloat(r->bytes);
}

}  // namespace

std::optional<FanEngine> FanEngine::open(platform::IOKit io) {
  auto smc = smc::SMC::open(std::move(io));
  if (!smc) return std::nullopt;
  return FanEngine(std::move(*smc));
}

FanEngine::FanEngine(smc::SMC smc) : smc_(std::move(smc)) {
  auto fnum = smc_.read("FNum");
  count_ = fnum && !fnum->bytes.empty() ? fnum->bytes[0] : 0;
  // Machines name the mode key in one of two cases; fan 0 tells which, fans or not.
  modeTmpl_ = smc_.read(key(MODE_LOWER, 0)) ? MODE_LOWER : MODE_UPPER;
}

FanReading FanEngine::reading(std::int64_t i) const {
  FanReading r;
  r.index = i;
  r.actual = speed(smc_, ACTUAL, i);
  r.target = speed(smc_, TARGET, i);
  r.min = speed(smc_, MINIMUM, i);
  r.max = speed(smc_, MAXIMUM, i);
  auto mode = smc_.read(key(modeTmpl_, i));
  r.mode = mode && !mode->bytes.empty() ? mode->bytes[0] : 255;
  return r;
}

float FanEngine::minRPM(std::int64_t i) const {
  return speed(smc_, MINIMUM, i);
}

float FanEngine::maxRPM(std::int64_t i) const {
  return speed(smc_, MAXIMUM, i);
}

bool FanEngine::boost(std::int64_t i, float rpm) const {
  float lo = minRPM(i);
  float hi = maxRPM(i);
  // Written as plain comparisons on purpose: a NaN on either side makes each one false,
  // which decides what a NaN request or limit turns into.
  float upper = hi <= 0.0f ? rpm : hi;
  float capped = rpm < upper ? rpm : upper;
  float value = lo <= capped ? capped : lo;
  bool moded = smc_.write(key(modeTmpl_, i), MODE_FORCED);
  bool targeted = smc_.write(key(TARGET, i), smc::floatBytes(value));
  return moded && targeted;
}

void FanEngine::auto_(std::int64_t i) const {
  // The reverse of boost: the target is zeroed before the mode is released.
  smc_.write(key(TARGET, i), TARGET_ZERO);
  smc_.write(key(modeTmpl_, i), MODE_AUTO);
}

void FanEngine::autoAll() const {
  for (std::int64_t i = 0; i < count_; ++i) auto_(i);
}

}  // namespace tavrin::fan
