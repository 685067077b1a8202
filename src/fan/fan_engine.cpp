#include "fan/fan_engine.h"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "smc/encodings.h"
#include "smc/key_code.h"

namespace tavrin::fan {
namespace {

constexpr std::string_view ACTUAL = "Ac";
constexpr std::string_view TARGET = "Tg";
constexpr std::string_view MINIMUM = "Mn";
constexpr std::string_view MAXIMUM = "Mx";
constexpr std::string_view MODE_LOWER = "md";
constexpr std::string_view MODE_UPPER = "Md";

constexpr std::array<std::uint8_t, 1> MODE_FORCED{1};
constexpr std::array<std::uint8_t, 1> MODE_AUTO{0};
constexpr std::array<std::uint8_t, 4> TARGET_ZERO{0, 0, 0, 0};
constexpr std::string_view FTST = "Ftst";
constexpr std::array<std::uint8_t, 1> FTST_UNLOCKED{1};
constexpr std::array<std::uint8_t, 1> FTST_LOCKED{0};

float speed(const smc::SMC& smc, std::string_view suffix, std::int64_t i) {
  auto r = smc.read(smc::fanKey(i, suffix));
  if (!r) return -1.0f;
  return smc::toFloat(r->bytes);
}

// A one-byte key's value, 255 when unreadable.
std::int64_t firstByte(const smc::SMC& smc, std::string_view key) {
  auto r = smc.read(key);
  return r && !r->bytes.empty() ? r->bytes[0] : 255;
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
  modeSuffix_ = smc_.read(smc::fanKey(0, MODE_LOWER)) ? MODE_LOWER : MODE_UPPER;
  hasFtst_ = smc_.read(FTST).has_value();
}

FanReading FanEngine::reading(std::int64_t i) const {
  FanReading r;
  r.index = i;
  r.actual = speed(smc_, ACTUAL, i);
  r.target = speed(smc_, TARGET, i);
  r.min = speed(smc_, MINIMUM, i);
  r.max = speed(smc_, MAXIMUM, i);
  r.mode = mode(i);
  return r;
}

std::int64_t FanEngine::mode(std::int64_t i) const {
  return firstByte(smc_, smc::fanKey(i, modeSuffix_));
}

float FanEngine::minRPM(std::int64_t i) const {
  return speed(smc_, MINIMUM, i);
}

float FanEngine::maxRPM(std::int64_t i) const {
  return speed(smc_, MAXIMUM, i);
}

bool usableLimits(float min, float max) {
  return std::isfinite(min) && min >= 0.0f && std::isfinite(max) && max > 0.0f;
}

BoostWrites FanEngine::boostWrites(std::int64_t i, float rpm) const {
  float lo = minRPM(i);
  float hi = maxRPM(i);
  // Without both limits the request cannot be clamped; the caller tries again later.
  if (!usableLimits(lo, hi)) return {};
  // A NaN request fails the comparison and is capped to the maximum; the minimum is applied
  // last, so it wins when it lies above the maximum.
  float capped = rpm < hi ? rpm : hi;
  float value = lo <= capped ? capped : lo;
  bool moded = smc_.write(smc::fanKey(i, modeSuffix_), MODE_FORCED);
  bool targeted = smc_.write(smc::fanKey(i, TARGET), smc::floatBytes(value));
  return {true, moded, targeted};
}

bool FanEngine::unlock() const {
  return smc_.write(FTST, FTST_UNLOCKED);
}

bool FanEngine::lock() const {
  return smc_.write(FTST, FTST_LOCKED);
}

std::int64_t FanEngine::ftst() const {
  return firstByte(smc_, FTST);
}

bool FanEngine::auto_(std::int64_t i) const {
  // The reverse of boostWrites: the target is zeroed before the mode is released. The mode is
  // written even when the target write failed.
  bool targeted = smc_.write(smc::fanKey(i, TARGET), TARGET_ZERO);
  bool moded = smc_.write(smc::fanKey(i, modeSuffix_), MODE_AUTO);
  return targeted && moded;
}

}  // namespace tavrin::fan
