#include "control/fan_error.h"

#include <array>
#include <cstdio>
#include <utility>

#include "fan/fan_engine.h"

namespace tavrin::control {

namespace {

// The driver's codes that the daemon meets, by the names its texts give them.
constexpr std::array<std::pair<platform::kern_return_t, std::string_view>, 4> DRIVER_CODES{{
    {platform::kIOReturnError, "general error"},
    {platform::kIOReturnNotPrivileged, "not privileged"},
    {platform::kIOReturnBadArgument, "bad argument"},
    {platform::kIOReturnTimeout, "timed out"},
}};

std::string hex(std::uint32_t value, int digits) {
  std::array<char, 16> text{};
  std::snprintf(text.data(), text.size(), "0x%0*x", digits, value);
  return text.data();
}

// The short lowercase name of a driver return code, empty for a code without one.
std::string_view driverCodeName(platform::kern_return_t code) {
  for (const auto& [known, name] : DRIVER_CODES)
    if (known == code) return name;
  return {};
}

}  // namespace

std::string refusalText(const RefusedWrite& refused) {
  const smc::Outcome& o = refused.outcome;
  std::string text = refused.key + " write refused: ";
  // The call itself failed: the driver's code says why; else the SMC answered with its byte.
  if (o.driver != platform::kIOReturnSuccess) {
    const auto code = static_cast<std::uint32_t>(o.driver);
    const std::string_view name = driverCodeName(o.driver);
    return text + (name.empty() ? "driver code " + hex(code, 8)
                                : std::string(name) + " (" + hex(code, 8) + ")");
  }
  return text + "SMC result " + hex(o.result, 2);
}

std::optional<std::string> forcedFanError(const ForcingFacts& facts, std::int64_t mode) {
  if (facts.refused) return refusalText(*facts.refused);
  if (facts.unwritten) return std::string(LIMITS_UNREAD);
  if (mode == fan::MODE_SYSTEM) return std::string(TAKEN_BACK);
  if (mode == fan::MODE_AUTOMATIC) return std::string(STILL_AUTO);
  return std::nullopt;
}

std::optional<std::string> handBackError(const std::optional<RefusedWrite>& refused,
                                         std::int64_t mode) {
  if (fan::isAutomatic(mode)) return std::nullopt;
  const std::string why = std::string(HAND_BACK_NOT_TAKEN);
  if (refused) return why + refusalText(*refused);
  if (mode == fan::MODE_MANUAL) return why + "mode still manual";
  if (mode == 255) return why + "mode unreadable";
  return why + "mode reads " + std::to_string(mode);
}

}  // namespace tavrin::control
