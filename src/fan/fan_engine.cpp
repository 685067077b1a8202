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
  return smc::toFloat(r.bytes);
}

// A one-byte key's value, 255 when unreadable.
std::int64_t firstByte(const smc::SMC& smc, std::string_view key) {
  auto r = smc.read(key);
  return r && !r.bytes.empty() ? r.bytes[0] : 255;
}

// Whether the key is there: known when the SMC answered, unknown when the read failed.
std::optional<bool> present(const smc::ReadResult& r) {
  if (r.outcome.failed()) return std::nullopt;
  return r.outcome.ok();
}

// The construction's three answers, each read until it is known.
struct Probe {
  std::optional<std::int64_t> count;
  std::optional<std::string_view> modeSuffix;
  std::optional<bool> ftst;

  void readUnknown(const smc::SMC& smc) {
    if (!count) {
      const auto fnum = smc.read("FNum");
      if (present(fnum)) count = fnum && !fnum.bytes.empty() ? fnum.bytes[0] : 0;
    }
    // Machines name the mode key in one of two cases; fan 0 tells which, fans or not. The
    // upper-case form is taken only when the SMC says the lower-case key does not exist and
    // the upper-case one answers: a failed read decides nothing.
    if (!modeSuffix) {
      const auto lower = present(smc.read(smc::fanKey(0, MODE_LOWER)));
      if (lower == true) {
        modeSuffix = MODE_LOWER;
      } else if (lower == false) {
        const auto upper = present(smc.read(smc::fanKey(0, MODE_UPPER)));
        if (upper) modeSuffix = *upper ? MODE_UPPER : MODE_LOWER;
      }
    }
    if (!ftst) ftst = present(smc.read(FTST));
  }

  // A machine without fans is refused whatever its other keys say.
  bool decided() const { return count && (*count == 0 || (modeSuffix && ftst)); }
};

// The pauses alone would fill the budget; counting them also bounds a clock that stands still.
constexpr int MAX_PAUSES = static_cast<int>(KeyRetry::BUDGET / KeyRetry::PAUSE);

}  // namespace

OpenedEngine FanEngine::open(platform::IOKit io, const KeyRetry& retry) {
  auto smc = smc::SMC::open(std::move(io));
  if (!smc) return OpenFailure::NoDriver;
  Probe probe;
  const double start = retry.clock();
  for (int pauses = 0;; ++pauses) {
    probe.readUnknown(*smc);
    if (probe.decided()) break;
    if (pauses == MAX_PAUSES ||
        std::chrono::duration<double>(retry.clock() - start) >= KeyRetry::BUDGET)
      return OpenFailure::KeysUnread;  // dropping the client closes the connection
    retry.sleep(KeyRetry::PAUSE);
  }
  return FanEngine(std::move(*smc), *probe.count,
                   std::string(probe.modeSuffix.value_or(MODE_LOWER)), probe.ftst.value_or(false));
}

FanEngine::FanEngine(smc::SMC smc, std::int64_t count, std::string modeSuffix, bool hasFtst)
    : smc_(std::move(smc)), count_(count), modeSuffix_(std::move(modeSuffix)), hasFtst_(hasFtst) {}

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
  return firstByte(smc_, modeKey(i));
}

std::string FanEngine::modeKey(std::int64_t i) const {
  return smc::fanKey(i, modeSuffix_);
}

std::string FanEngine::targetKey(std::int64_t i) {
  return smc::fanKey(i, TARGET);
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

BoostWrites FanEngine::boostWrites(std::int64_t i, float rpm) {
  float lo = minRPM(i);
  float hi = maxRPM(i);
  // Without both limits the request cannot be clamped; the caller tries again later.
  if (!usableLimits(lo, hi)) return {};
  // A NaN request fails the comparison and is capped to the maximum; the minimum is applied
  // last, so it wins when it lies above the maximum.
  float capped = rpm < hi ? rpm : hi;
  float value = lo <= capped ? capped : lo;
  smc::Outcome moded = smc_.write(modeKey(i), MODE_FORCED);
  smc::Outcome targeted = smc_.write(targetKey(i), smc::floatBytes(value));
  return {true, moded, targeted};
}

smc::Outcome FanEngine::unlock() {
  return smc_.write(FTST, FTST_UNLOCKED);
}

smc::Outcome FanEngine::lock() {
  return smc_.write(FTST, FTST_LOCKED);
}

std::int64_t FanEngine::ftst() const {
  return firstByte(smc_, FTST);
}

AutoWrites FanEngine::auto_(std::int64_t i) {
  // The reverse of boostWrites: the target is zeroed before the mode is released. The mode is
  // written even when the target write failed.
  AutoWrites w;
  w.target = smc_.write(targetKey(i), TARGET_ZERO);
  w.mode = smc_.write(modeKey(i), MODE_AUTO);
  return w;
}

smc::Outcome FanEngine::target(std::int64_t i, float rpm) {
  return smc_.write(targetKey(i), smc::floatBytes(rpm));
}

}  // namespace tavrin::fan
